#include "server/cwdaemon_commands.h"

#include <utility>

#include "keyer/uCWKeying.h"

namespace tonebridge {

TCwdaemonCommands::TCwdaemonCommands(TCWKeying& keyer, TCwdaemonStart start)
    : keyer_(keyer), start_(std::move(start)) {}

void TCwdaemonCommands::SetSpeed(uint16_t wpm) {
  keyer_.SetSpeed(wpm);
}

void TCwdaemonCommands::StopSending() {
  // The watch is the keyer's: a reply it no longer waits for (a lost line) has no break.
  const bool waiting = reply_ && keyer_.WatchingKeyed();
  keyer_.StopSending();
  if (waiting && replies_) replies_(kAbortReply, reply_->to);
  reply_.reset();
  EndTune();
}

void TCwdaemonCommands::EndTune() {
  // The clear buffer drops a tune still waiting behind text; a key-down already going is let
  // up at once.
  if (tuned_) keyer_.SendKeyerCommand({winkeyer_command::kKeyImmediate, 0});
  tuned_ = false;
}

void TCwdaemonCommands::Reset() {
  // Text keeps going: cwdaemon does not abort on a reset either, and a logger sends one when it
  // starts, maybe while the operator's last message is still being keyed.
  reply_.reset();
  keyer_.ForgetWhenKeyed();
  keyer_.SetSpeed(start_.speed);
  if (start_.resend_keyer_settings) start_.resend_keyer_settings();
  if (tone_changed_) SendTone(start_.pins.sidetone, start_.tone_hz);
  if (weight_changed_)
    keyer_.SendKeyerCommand({winkeyer_command::kWeight, static_cast<uint8_t>(start_.weight)});
  if (ptt_changed_)
    keyer_.SendKeyerCommand(PttLeadTailCommand(start_.ptt_lead_ms, start_.ptt_tail_ms));
  if (ptt_on_) keyer_.QueueKeyerCommand({winkeyer_command::kBufferedPtt, 0});
  EndTune();
  tone_changed_ = weight_changed_ = ptt_changed_ = ptt_on_ = false;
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

void TCwdaemonCommands::SendTone(bool sidetone, uint16_t hz) {
  TWinKeyerPins pins = start_.pins;
  pins.sidetone = sidetone;
  keyer_.SendKeyerCommand({winkeyer_command::kPinConfig, PinConfiguration(pins)});
  if (sidetone) keyer_.SendKeyerCommand({winkeyer_command::kSidetone, SidetoneDivider(hz)});
}

void TCwdaemonCommands::SetTone(uint16_t hz) {
  SendTone(hz != 0, hz);
  tone_changed_ = true;
}

void TCwdaemonCommands::SetWeight(int8_t weight) {
  keyer_.SendKeyerCommand({winkeyer_command::kWeight, WinKeyerWeight(weight)});
  weight_changed_ = true;
}

void TCwdaemonCommands::SetPttDelay(uint16_t ms) {
  keyer_.SendKeyerCommand(PttLeadTailCommand(ms, start_.ptt_tail_ms));
  ptt_changed_ = true;
}

void TCwdaemonCommands::SetPtt(bool on) {
  keyer_.QueueKeyerCommand({winkeyer_command::kBufferedPtt, static_cast<uint8_t>(on ? 1 : 0)});
  ptt_on_ = on;
}

void TCwdaemonCommands::Tune(uint8_t seconds) {
  // The keyer's own timed key-down: it waits for the text before it, text after it waits for
  // it, and the keyer lets the key up by itself even when this program is gone.
  keyer_.QueueKeyerCommand({winkeyer_command::kKeyDownFor, seconds});
  tuned_ = true;
}

}  // namespace tonebridge
