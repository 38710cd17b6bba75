// The end of the text on a WinKeyer, told by its status bytes.
#include "keyer/winkeyer_text_end.h"

#include <algorithm>
#include <utility>

#include "keyer/winkeyer_flow.h"
#include "keyer/winkeyer_line.h"

namespace tonebridge {
namespace {

constexpr auto kByteTime = TWinKeyerLine::kByteTime;

}  // namespace

void TWinKeyerTextEnd::Written(KeyerClock::time_point now) {
  text_done_ = false;
  text_written_at_ = now;
  // A keyer busy with the text before it keys this byte before it can be done, and reports
  // its not-busy then: it need not be asked.
  busy_since_ = keyer_busy_;
  heard_since_ = keyer_busy_;
  status_at_ = text_written_at_;
  done_query_wanted_ = false;
  done_query_at_.reset();
}

TWinKeyerTextEnd::TVerdict TWinKeyerTextEnd::Take(bool busy, KeyerClock::time_point now,
                                                  bool more_waiting) {
  keyer_busy_ = busy;
  if (text_done_) return {};
  if (busy) {
    // Whenever it was sent, the keyer reports its changes: its not-busy will follow.
    busy_since_ = true;
    heard_since_ = true;
    status_at_ = now;
  }
  // Sent before the last byte arrived, perhaps: it says nothing of the end of the text.
  if (now < text_written_at_ + 2 * kByteTime) return {};
  heard_since_ = true;
  status_at_ = now;
  // A status request reaches the keyer after the last byte of the text: whatever the keyer
  // says from then on speaks for all of it.
  const bool answered = done_query_at_ && now >= *done_query_at_ + kByteTime;
  if (answered) done_query_at_.reset();
  TVerdict verdict;
  // Not busy, having been busy since the last byte went: the keyer has keyed all it was given.
  verdict.keyer_empty = !busy && (busy_since_ || answered);
  if (busy || more_waiting) return verdict;
  if (busy_since_ || answered) {
    verdict.done = true;
  } else {
    // Not busy without having been busy: the text may have been too short for the keyer to
    // tell, or the busy status was lost. The keyer is asked.
    done_query_wanted_ = true;
  }
  return verdict;
}

void TWinKeyerTextEnd::Done() {
  text_done_ = true;
  done_query_wanted_ = false;
  done_query_at_.reset();
  if (when_keyed_) std::exchange(when_keyed_, nullptr)();
}

void TWinKeyerTextEnd::Forget() {
  when_keyed_ = nullptr;
  text_done_ = true;
  done_query_wanted_ = false;
  done_query_at_.reset();
}

std::optional<KeyerClock::time_point> TWinKeyerTextEnd::QueryDue(
    KeyerClock::time_point held_until) const {
  if (!when_keyed_ || text_done_) return std::nullopt;
  KeyerClock::time_point due;
  if (done_query_at_) {
    due = *done_query_at_ + TWinKeyerFlow::kAnswerLimit;  // its answer came too soon to tell
  } else if (done_query_wanted_) {
    due = text_written_at_;
  } else if (heard_since_) {
    due = status_at_ + TWinKeyerFlow::kSilenceQuery;  // busy: asked again now and then
  } else {
    due = text_written_at_ + kDoneQuery;
  }
  return std::max(due, held_until);
}

}  // namespace tonebridge
