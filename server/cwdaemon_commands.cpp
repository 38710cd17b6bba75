#include "server/cwdaemon_commands.h"

#include <utility>

#include "keyer/winkeyer_commands.h"

namespace tonebridge {

TCwdaemonCommands::TCwdaemonCommands(TServerKeyer& keyer, TCwdaemonStart start)
    : keyer_(keyer), start_(std::move(start)) {}

TKeyerSettings TCwdaemonCommands::KeyerSettings() const {
  return start_.keyer_settings ? start_.keyer_settings() : TKeyerSettings{};
}

void TCwdaemonCommands::SetSpeed(uint16_t wpm) {
  keyer_.SetSpeed(wpm);
}

void TCwdaemonCommands::StopSending(TReplyOnStop waiting) {
  // The watch is the keyer's: a reply it no longer waits for (a lost line) has no break.
  const bool breaks = waiting == TReplyOnStop::kBreak && reply_ && keyer_.WatchingKeyed();
  // The clear buffer, after a tune the key-up, and after a PTT on the PTT off.
  keyer_.StopSending();
  ptt_on_ = false;
  if (breaks && replies_) replies_(kAbortReply, reply_->to);
  reply_.reset();
}

void TCwdaemonCommands::Reset() {
  // What was keyed has been stopped. The speed goes last, so that nothing follows within its
  // pause.
  for (const TWinKeyerCommand& command : KeyerSettings().commands) {
    keyer_.SendKeyerCommand(command);
  }
  keyer_.SetSpeed(start_.speed);
}

void TCwdaemonCommands::SendText(const std::string& text, const std::optional<std::string>& reply) {
  keyer_.SendCwdaemonText(text);
  if (reply) WaitToReply(*reply);
}

void TCwdaemonCommands::AskReply(const std::string& reply) {
  WaitToReply(reply);
}

void TCwdaemonCommands::WaitToReply(const std::string& reply) {
  if (!sender_ || !replies_) return;
  reply_ = TWaitingReply{reply, *sender_};
  keyer_.WhenKeyed([this] {
    if (!reply_) return;
    const TWaitingReply sent = std::move(*reply_);
    reply_.reset();
    replies_(sent.text, sent.to);
  });
}

void TCwdaemonCommands::SetTone(uint16_t hz) {
  TWinKeyerPins pins = KeyerSettings().pins;
  pins.sidetone = hz != 0;
  keyer_.SendKeyerCommand(PinConfigurationCommand(pins));
  if (hz != 0) keyer_.SendKeyerCommand(SidetoneCommand(hz));
}

void TCwdaemonCommands::SetWeight(int8_t weight) {
  keyer_.SendKeyerCommand(WeightCommand(WinKeyerWeight(weight)));
}

void TCwdaemonCommands::SetPttDelay(uint16_t ms) {
  keyer_.SendKeyerCommand(PttLeadTailCommand(ms, KeyerSettings().ptt_tail_ms));
}

void TCwdaemonCommands::SetPtt(bool on) {
  keyer_.QueueKeyerCommand({winkeyer_command::kBufferedPtt, static_cast<uint8_t>(on ? 1 : 0)});
  ptt_on_ = on;
}

void TCwdaemonCommands::Tune(uint8_t seconds) {
  // The keyer's own timed key-down: it waits for the text before it, text after it waits for
  // it, and the keyer lets the key up by itself even when this program is gone.
  keyer_.Tune(seconds);
}

}  // namespace tonebridge
