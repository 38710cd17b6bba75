// The cwdaemon dialect's requests carried out on the keyer facade: text in cwdaemon's
// characters, speed, abort, and the keyer's own settings as WinKeyer commands. The settings
// follow the same rules as the settings file's [Keyer] keys (the pin configuration is written
// whole); a reset sends the start speed again and sets back every setting a request changed.
// A tune is the keyer's own timed key-down, in turn with the text; an abort or a reset lets
// the key up at once.
//
// Replies, as cwdaemon sends them: one reply waits at a time, the one asked for last (ESC 'h',
// or a text with '^'), with the sender of the message that asked for it. It goes to that sender
// once the keyer has finished the text it is keying, or else the next text. An abort sends
// "break\r\n" there instead; a reset, a close or a lost line drop it.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "keyer/winkeyer_dialect.h"
#include "server/cwdaemon_dialect.h"

namespace tonebridge {

class TCWKeying;

// Where the dialect's settings start, and what a reset sets them back to: the settings file's
// [Keyer] values where it has them, else cwdaemon's own start values.
struct TCwdaemonStart {
  uint16_t speed = 24;
  TWinKeyerPins pins;      // the pin configuration a tone request completes
  uint16_t tone_hz = 800;  // sidetone frequency
  int weight = 50;         // WinKeyer weight, 10..90
  int ptt_lead_ms = 0;
  int ptt_tail_ms = 0;  // kept by a PTT delay request
  // Sends the settings file's [Keyer] settings again (reset); may be empty.
  std::function<void()> resend_keyer_settings;
};

// The sender of a message, and where its reply goes.
struct TReplyAddress {
  in_addr address{};
  uint16_t port = 0;
  bool operator==(const TReplyAddress& other) const {
    return address.s_addr == other.address.s_addr && port == other.port;
  }
};
using ReplySink = std::function<void(const std::string& reply, const TReplyAddress& to)>;

// What an abort sends where a reply waited.
inline constexpr char kAbortReply[] = "break\r\n";

class TCwdaemonCommands final : public TCwdaemonKeyer {
 public:
  // `keyer` must outlive this object.
  TCwdaemonCommands(TCWKeying& keyer, TCwdaemonStart start);

  void SetSpeed(uint16_t wpm) override;
  void StopSending() override;
  void Reset() override;
  void SendText(const std::string& text, const std::optional<std::string>& reply) override;
  void AskReply(const std::string& reply) override;
  void SetTone(uint16_t hz) override;
  void SetWeight(int8_t weight) override;
  void SetPttDelay(uint16_t ms) override;
  void SetPtt(bool on) override;
  void Tune(uint8_t seconds) override;

  const TCwdaemonStart& Start() const { return start_; }

  // Where replies go out; without a sink none is sent.
  void SetReplies(ReplySink sink) { replies_ = std::move(sink); }
  // The sender of the messages interpreted from now on; none: no reply goes for them.
  void SetSender(std::optional<TReplyAddress> sender) { sender_ = sender; }

 private:
  void SendTone(bool sidetone, uint16_t hz);
  void EndTune();
  void WaitToReply(const std::string& reply);

  TCWKeying& keyer_;
  TCwdaemonStart start_;
  // What requests changed since the start: a reset sets these back.
  bool tone_changed_ = false;
  bool weight_changed_ = false;
  bool ptt_changed_ = false;
  bool ptt_on_ = false;
  bool tuned_ = false;  // a tune was asked for since the last abort or reset
  ReplySink replies_;
  std::optional<TReplyAddress> sender_;
  struct TWaitingReply {
    std::string text;
    TReplyAddress to;
  };
  std::optional<TWaitingReply> reply_;
};

}  // namespace tonebridge
