// Flow control on the WinKeyer's line: XOFF, a stale XOFF, the silence probe.
#include "keyer/winkeyer_flow.h"

#include <algorithm>

#include "keyer/winkeyer_line.h"

namespace tonebridge {
namespace {

constexpr auto kByteTime = TWinKeyerLine::kByteTime;

}  // namespace

void TWinKeyerFlow::Reset(KeyerClock::time_point now) {
  ForgetXoff();
  abort_at_.reset();
  quiet_from_ = now;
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

void TWinKeyerFlow::Heard(KeyerClock::time_point now) {
  quiet_from_ = now;
  probe_at_.reset();
}

void TWinKeyerFlow::TextComing(const TWinKeyerQueue& queue, KeyerClock::time_point now) {
  if (!InFlight(queue)) quiet_from_ = now;
}

void TWinKeyerFlow::Cleared(KeyerClock::time_point now) {
  ForgetXoff();
  abort_at_ = now;
}

bool TWinKeyerFlow::BeforeClear(KeyerClock::time_point now) const {
  return abort_at_ && now < *abort_at_ + 2 * kByteTime;
}

void TWinKeyerFlow::TakeStatus(const TKeyerByte& said, KeyerClock::time_point now) {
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

bool TWinKeyerFlow::Holds(const TWinKeyerQueue& queue) const {
  return xoff_ && !send_unit_past_xoff_ && queue.NextStartsUnit();
}

bool TWinKeyerFlow::InFlight(const TWinKeyerQueue& queue) const {
  // Text held by XOFF has its own status requests (kXoffQuery) and is not counted here.
  return !queue.Empty() && !Holds(queue);
}

bool TWinKeyerFlow::TakeStaleQuery(const TWinKeyerQueue& queue) {
  if (!stale_query_wanted_ || !Holds(queue)) return false;
  stale_query_wanted_ = false;
  return true;
}

bool TWinKeyerFlow::NotAnswering(KeyerClock::time_point now) const {
  return probe_at_ && now >= *probe_at_ + kAnswerLimit;
}

bool TWinKeyerFlow::TakeSilenceProbe(const TWinKeyerQueue& queue, KeyerClock::time_point now) {
  if (probe_at_ || queue.Held() || !InFlight(queue) || now < quiet_from_ + kSilenceQuery) {
    return false;
  }
  probe_at_ = now;
  return true;
}

bool TWinKeyerFlow::TakeXoffQuery(const TWinKeyerQueue& queue, KeyerClock::time_point now) {
  if (queue.Held() || !Holds(queue) || now < next_status_query_) return false;
  next_status_query_ = now + kXoffQueryRepeat;
  return true;
}

void TWinKeyerFlow::XoffAsked(const TWinKeyerQueue& queue, KeyerClock::time_point now) {
  if (Holds(queue)) next_status_query_ = now + kXoffQueryRepeat;
}

std::optional<KeyerClock::time_point> TWinKeyerFlow::ProbeDeadline(
    const TWinKeyerQueue& queue) const {
  if (probe_at_) return *probe_at_ + kAnswerLimit;
  if (InFlight(queue)) return std::max(quiet_from_ + kSilenceQuery, queue.HeldUntil());
  return std::nullopt;
}

KeyerClock::time_point TWinKeyerFlow::XoffDeadline(const TWinKeyerQueue& queue) const {
  if (stale_query_wanted_) return queue.HeldUntil();  // at once, or when the pause ends
  return std::max(next_status_query_, queue.HeldUntil());
}

}  // namespace tonebridge
