/*
 * Adapts the command server's keyer interface to one TCWKeying held by reference, and keeps no
 * state itself. Text, commands and callbacks go straight through, and results come straight back.
 * Forwarding is the exception: it is worked out from the keyer's current backend type.
 */
#include "server/facade_keyer.h"

#include <utility>

#include "keyer/uCWKeying.h"

namespace tonebridge {

void TFacadeKeyer::SetSpeed(uint16_t speed) {
  keyer_.SetSpeed(speed);
}

void TFacadeKeyer::StopSending() {
  keyer_.StopSending();
}

void TFacadeKeyer::SendText(const std::string& text) {
  keyer_.SendText(text);
}

void TFacadeKeyer::SendCwdaemonText(const std::string& text) {
  keyer_.SendCwdaemonText(text);
}

void TFacadeKeyer::QueueKeyerCommand(const std::vector<uint8_t>& bytes) {
  keyer_.QueueKeyerCommand(bytes);
}

void TFacadeKeyer::SendKeyerCommand(const std::vector<uint8_t>& bytes) {
  keyer_.SendKeyerCommand(bytes);
}

void TFacadeKeyer::Tune(uint8_t seconds) {
  keyer_.Tune(seconds);
}

void TFacadeKeyer::KeyUp() {
  keyer_.KeyUp();
}

void TFacadeKeyer::WhenKeyed(std::function<void()> keyed) {
  keyer_.WhenKeyed(std::move(keyed));
}

void TFacadeKeyer::ForgetWhenKeyed() {
  keyer_.ForgetWhenKeyed();
}

bool TFacadeKeyer::WatchingKeyed() const {
  return keyer_.WatchingKeyed();
}

// Compared afresh at each call, so a changed KeyType shows in the next answer.
bool TFacadeKeyer::Forwarding() const {
  return keyer_.KeyType == ktCWdaemon;
}

// The view is copied into a string, so its bytes need to stay valid only until this call returns.
TStatus TFacadeKeyer::Forward(std::string_view message, size_t characters) {
  return keyer_.Forward(std::string(message), characters);
}

void TFacadeKeyer::SetForwardedReplies(std::function<void(const std::string&)> on_reply) {
  keyer_.SetDaemonReplies(std::move(on_reply));
}

void TFacadeKeyer::EndOfMessage() {
  keyer_.EndOfMessage();
}

size_t TFacadeKeyer::TakeNotKeyed() {
  return keyer_.TakeNotKeyed();
}

}  // namespace tonebridge
