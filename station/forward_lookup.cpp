/*
 * Checks a "HOST:PORT" text, then resolves its host as a small state machine that the caller
 * drives. Start() takes a dotted address at once or makes the first attempt; Readable() turns the
 * child's answer into found or waiting, and Tick() turns a due wait into the next attempt.
 * next_attempt_ is set only while waiting, and gap_ carries the growing delay between momentary
 * failures.
 */
#include "station/forward_lookup.h"

#include <netdb.h>

#include <algorithm>
#include <utility>

#include "platform/ipv4_address.h"
#include "platform/os_error.h"
#include "platform/strict_int.h"

namespace tonebridge {
namespace {

// The resolver's answers that mean the name does not exist (for now: the name server may not
// know it yet). Everything else (EAI_AGAIN, a failing server, a child that died) may pass soon.
bool NameDoesNotExist(int error) {
#ifdef EAI_NODATA
  if (error == EAI_NODATA) return true;
#endif
  return error == EAI_NONAME;
}

}  // namespace

TForwardDestination ParseForwardDestination(const std::string& text) {
  // The last colon splits the text, so "a:b:80" gives host "a:b" and port "80".
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) {
    throw std::invalid_argument("--forward wants HOST:PORT, not '" + text + "'");
  }
  TForwardDestination destination;
  destination.host = text.substr(0, colon);
  destination.port_text = text.substr(colon + 1);
  int64_t port = 0;
  try {
    port = StrToInt(destination.port_text);
  } catch (const EConvertError& e) {
    throw std::invalid_argument(std::string("--forward: ") + e.what());
  }
  // Checked in 64 bits before the cast, which would turn 65537 into port 1.
  if (port < 1 || port > 65535) {
    throw std::invalid_argument("--forward: the port must be 1-65535, not " +
                                destination.port_text);
  }
  destination.port = static_cast<uint16_t>(port);
  return destination;
}

TForwardLookup::TForwardLookup(std::string host, LogSink log, LookupFunction lookup,
                               std::function<Clock::time_point()> now)
    : host_(std::move(host)),
      log_(std::move(log)),
      lookup_(std::move(lookup)),
      now_(std::move(now)) {}

void TForwardLookup::Start() {
  if (const std::optional<in_addr> literal = ParseDottedIPv4(host_)) {
    address_ = *literal;
    state_ = TState::kFound;
    return;
  }
  log_("Looking up the cwdaemon's host '" + host_ + "'");
  Attempt();
}

void TForwardLookup::Attempt() {
  // Cleared first, so that Deadline() gives nothing while a child is being asked.
  next_attempt_.reset();
  state_ = TState::kLooking;
  const TStatus started = lookup_.Start(host_);
  if (started.Ok()) return;
  // No child to ask: as if the resolver failed for the moment.
  AskAgain(gap_, "Cannot look up '" + host_ + "' now (" + LibcErrorText(started.Code()) + ")");
  // Doubled after its use: the waits run 1, 2, 4, 8, 16, 32, then 60, as 64 is capped.
  gap_ = std::min(gap_ * 2, kLongestGap);
}

void TForwardLookup::AskAgain(std::chrono::seconds gap, const std::string& why) {
  state_ = TState::kWaiting;
  next_attempt_ = now_() + gap;
  log_(why + "; asking again in " + std::to_string(gap.count()) + " s");
}

void TForwardLookup::Readable() {
  if (!lookup_.Running()) return;
  const TLookupAnswer answer = lookup_.Finish();
  if (answer.error == 0) {
    address_ = answer.address;
    state_ = TState::kFound;
    return;
  }
  if (NameDoesNotExist(answer.error)) {
    // gap_ stays as it is here: if the last momentary failure waited 1 s, the next one still waits
    // 2 s.
    AskAgain(kLongestGap,
             "Cannot find the host '" + host_ + "' (" + LookupErrorText(answer.error) + ")");
    return;
  }
  AskAgain(gap_, "Cannot look up '" + host_ + "' now (" + LookupErrorText(answer.error) + ")");
  gap_ = std::min(gap_ * 2, kLongestGap);
}

std::optional<TForwardLookup::Clock::time_point> TForwardLookup::Deadline() const {
  return next_attempt_;
}

void TForwardLookup::Tick() {
  // A call before the deadline, or while looking or found, does nothing.
  if (state_ == TState::kWaiting && next_attempt_ && now_() >= *next_attempt_) Attempt();
}

}  // namespace tonebridge
