// A keyer for the cwdaemon dialect that writes down what it is asked, one line per call, in the
// order of the calls ("SetSpeed 25", "SendText cq reply \"cq\\x0D\\x0A\"", "Tune 2"); a reply is
// shown in quotes, escaped as the log shows bytes. Log lines may go into the same list, so that
// their order against the calls is seen too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "server/cwdaemon_dialect.h"

namespace tonebridge::test_support {

// The bytes in quotes, as the log shows them: "\"hcat\\x0D\\x0A\"".
inline std::string QuotedBytes(const std::string& bytes) {
  return "\"" + EscapedBytes(bytes) + "\"";
}

class TRecordingCwdaemonKeyer final : public TCwdaemonKeyer {
 public:
  void SetSpeed(uint16_t wpm) override { Add("SetSpeed " + std::to_string(wpm)); }
  void StopSending(TReplyOnStop waiting) override {
    Add(waiting == TReplyOnStop::kBreak ? "StopSending" : "StopSending, reply dropped");
  }
  void Reset() override { Add("Reset"); }
  void SendText(const std::string& text, const std::optional<std::string>& reply) override {
    Add("SendText " + text + (reply ? " reply " + QuotedBytes(*reply) : ""));
    texts.push_back(text);
  }
  void AskReply(const std::string& reply) override { Add("AskReply " + QuotedBytes(reply)); }
  void SetTone(uint16_t hz) override { Add("SetTone " + std::to_string(hz)); }
  void SetWeight(int8_t weight) override { Add("SetWeight " + std::to_string(weight)); }
  void SetPttDelay(uint16_t ms) override { Add("SetPttDelay " + std::to_string(ms)); }
  void SetPtt(bool on) override { Add(on ? "SetPtt on" : "SetPtt off"); }
  void Tune(uint8_t seconds) override { Add("Tune " + std::to_string(seconds)); }
  void Add(const std::string& event) { events.push_back(event); }

  std::vector<std::string> events;
  std::vector<std::string> texts;  // each text handed over, for a look at its bytes
};

}  // namespace tonebridge::test_support
