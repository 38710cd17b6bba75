// Flow control on the WinKeyer's line: XOFF, a stale XOFF, the silence probe.
#include "keyer/winkeyer_flow.h"

#include <algorithm>

namespace tonebridge {
namespace {

constexpr auto kByteTime = TWinKeyerLine::kByteTime;
constexpr uint8_t kStatusRequest = 0x15;

}  // namespace

void TWinKeyerFlow::Reset() {
  ForgetXoff();
  abort_at_.reset();
  quiet_from_ = line_.Now();
  probe_at_.reset();
}

void TWinKeyerFlow::ForgetXoff() {
  xoff_ = false;
  stale_query_wanted_ = false;
  stale_query_at_.reset();
  send_unit_past_xoff_ = false;
}

void TWinKeyerFlow::End() {
  ForgetXoff();
  probe_at_.reset();
}

void TWinKeyerFlow::Heard() {
  quiet_from_ = line_.Now();
  probe_at_.reset();
}

void TWinKeyerFlow::TextComing() {
  if (!InFlight()) quiet_from_ = line_.Now();
}

void TWinKeyerFlow::Cleared() {
  ForgetXoff();
  abort_at_ = line_.Now();
}

bool TWinKeyerFlow::BeforeClear() const {
  return abort_at_ && line_.Now() < *abort_at_ + 2 * kByteTime;
}

void TWinKeyerFlow::TakeStatus(const TKeyerByte& said) {
  const KeyerClock::time_point now = line_.Now();
  const bool stale_looking = said.xoff && !said.busy;
  if (stale_query_at_ && now >= *stale_query_at_ + 2 * kByteTime) {
    // The first status since the request had time to answer it: an XOFF that is still there
    // while nothing is keyed is stale, and the next unit goes.
    stale_query_at_.reset();
    send_unit_past_xoff_ = stale_looking;
  } else if (stale_looking && !stale_query_at_ && !send_unit_past_xoff_) {
    stale_query_wanted_ = true;
  }
  if (!said.xoff) ForgetXoff();
  if (said.xoff && !xoff_) next_status_query_ = now + kXoffQuery;
  xoff_ = said.xoff;
}

bool TWinKeyerFlow::Holds() const {
  return xoff_ && !send_unit_past_xoff_ && queue_.NextStartsUnit();
}

bool TWinKeyerFlow::InFlight() const {
  // Text held by XOFF has its own status requests (kXoffQuery) and is not counted here.
  return !queue_.Empty() && !Holds();
}

bool TWinKeyerFlow::AskStale() {
  if (!stale_query_wanted_ || !Holds()) return true;
  // Whether the XOFF is stale: the keyer is asked (no unit is open: XOFF holds the next one).
  stale_query_wanted_ = false;
  if (!line_.Write(kStatusRequest)) return false;
  stale_query_at_ = line_.Now();
  return true;
}

bool TWinKeyerFlow::NotAnswering() const {
  return probe_at_ && line_.Now() >= *probe_at_ + kAnswerLimit;
}

bool TWinKeyerFlow::AskDue() {
  if (!probe_at_ && !queue_.Held() && InFlight() && line_.Now() >= quiet_from_ + kSilenceQuery) {
    probe_at_ = line_.Now();
    if (!queue_.FinishUnit() || !line_.Write(kStatusRequest)) return false;
    // The same request answers a long XOFF.
    if (Holds()) next_status_query_ = line_.Now() + kXoffQueryRepeat;
  }
  if (!queue_.Held() && Holds() && line_.Now() >= next_status_query_) {
    next_status_query_ = line_.Now() + kXoffQueryRepeat;
    if (!queue_.FinishUnit() || !line_.Write(kStatusRequest)) return false;
  }
  return true;
}

bool TWinKeyerFlow::Probe() {
  const KeyerClock::time_point now = line_.Now();
  if (!line_.Write(kStatusRequest)) return false;
  probe_at_ = now;
  return true;
}

std::optional<KeyerClock::time_point> TWinKeyerFlow::Deadline() const {
  std::optional<KeyerClock::time_point> due;
  if (probe_at_) {
    due = *probe_at_ + kAnswerLimit;
  } else if (InFlight()) {
    due = std::max(quiet_from_ + kSilenceQuery, queue_.HeldUntil());
  }
  const auto sooner = [&due](KeyerClock::time_point when) {
    return due ? std::min(*due, when) : when;
  };
  if (queue_.SpeedsWaiting() || queue_.CommandsWaiting()) return sooner(queue_.HeldUntil());
  if (queue_.Empty()) return due;
  if (Holds()) {
    if (stale_query_wanted_) return sooner(queue_.HeldUntil());  // at once, or when it ends
    return sooner(std::max(next_status_query_, queue_.HeldUntil()));
  }
  return sooner(std::max(line_.FreeAt(), queue_.HeldUntil()));
}

}  // namespace tonebridge
