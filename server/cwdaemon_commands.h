// The cwdaemon dialect's requests carried out on the server's keyer: text in cwdaemon's
// characters, speed, abort, and the keyer's own settings as WinKeyer commands. The settings
// follow the same rules as the settings file's [Keyer] keys and are built by the same functions
// (the pin configuration is written whole, its bits from the [Keyer] keys). A tune is the
// keyer's own timed key-down, in turn with the text; an abort lets the key up and the PTT go at
// once. The keyer refuses a tune that would make the key-down it holds longer than one tune (and
// the program logs it). A reset comes after the abort (the dialect stops sending first) and sends
// the [Keyer] settings and the start speed again.
//
// Replies, as cwdaemon sends them: one reply waits at a time, the one asked for last (ESC 'h',
// or a text with '^'), with the sender of the message that asked for it. It goes to that sender
// once the keyer has finished the text it is keying, or else the next text. An abort sends
// "break\r\n" there instead; a reset, a close or a lost line drop it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "keyer/winkeyer_settings.h"
#include "keyer/winkeyer_units.h"
#include "server/cwdaemon_dialect.h"
#include "server/sender_address.h"
#include "server/server_keyer.h"

namespace tonebridge {

// Where the dialect's settings start, and what a reset goes back to.
struct TCwdaemonStart {
  uint16_t speed = 24;
  // The settings file's [Keyer] section as it reads at the moment of a request (a reset sends
  // its commands again, a tone request writes its pin configuration, a PTT delay request keeps
  // its tail); empty: no [Keyer] settings (the keyer's own pins, no tail).
  std::function<TKeyerSettings()> keyer_settings;
};

using ReplySink = std::function<void(const std::string& reply, const TSenderAddress& to)>;

// What an abort sends where a reply waited.
inline constexpr char kAbortReply[] = "break\r\n";

class TCwdaemonCommands final : public TCwdaemonKeyer {
 public:
  // `keyer` must outlive this object.
  TCwdaemonCommands(TServerKeyer& keyer, TCwdaemonStart start);

  void SetSpeed(uint16_t wpm) override;
  void StopSending(TReplyOnStop waiting) override;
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
  void SetSender(std::optional<TSenderAddress> sender) { sender_ = sender; }

 private:
  TKeyerSettings KeyerSettings() const;
  void WaitToReply(const std::string& reply);

  TServerKeyer& keyer_;
  TCwdaemonStart start_;
  bool ptt_on_ = false;  // a request turned the PTT on, and no reset or abort has let it go since
  ReplySink replies_;
  std::optional<TSenderAddress> sender_;
  struct TWaitingReply {
    std::string text;
    TSenderAddress to;
  };
  std::optional<TWaitingReply> reply_;
};

}  // namespace tonebridge
