// The end of the text on the WinKeyer: the moment the keyer has keyed all the text it was
// given, told by its status bytes, for the replies that wait for it.
#include <algorithm>
#include <utility>

#include "keyer/winkeyer_backend.h"

namespace tonebridge {
namespace {

constexpr uint8_t kStatusRequest = 0x15;

}  // namespace

void TWinKeyerBackend::WhenKeyed(std::function<void()> keyed) {
  if (!open_) return;
  when_keyed_ = std::move(keyed);
}

void TWinKeyerBackend::TextWritten() {
  text_done_ = false;
  text_written_at_ = time_.Now();
  // A keyer busy with the text before it keys this byte before it can be done, and reports
  // its not-busy then: it need not be asked.
  busy_since_ = keyer_busy_;
  heard_since_ = keyer_busy_;
  status_at_ = text_written_at_;
  done_query_wanted_ = false;
  done_query_at_.reset();
}

void TWinKeyerBackend::TakeDoneStatus(bool busy) {
  const KeyerClock::time_point now = time_.Now();
  keyer_busy_ = busy;
  if (text_done_) return;
  if (busy) {
    // Whenever it was sent, the keyer reports its changes: its not-busy will follow.
    busy_since_ = true;
    heard_since_ = true;
    status_at_ = now;
  }
  // Sent before the last byte arrived, perhaps: it says nothing of the end of the text.
  if (now < text_written_at_ + 2 * kByteTime) return;
  heard_since_ = true;
  status_at_ = now;
  // A status request reaches the keyer after the last byte of the text: whatever the keyer
  // says from then on speaks for all of it.
  const bool answered = done_query_at_ && now >= *done_query_at_ + kByteTime;
  if (answered) done_query_at_.reset();
  if (busy || !waiting_.empty()) return;
  if (busy_since_ || answered) {
    TextDone();
  } else {
    // Not busy without having been busy: the text may have been too short for the keyer to
    // tell, or the busy status was lost. The keyer is asked.
    done_query_wanted_ = true;
  }
}

void TWinKeyerBackend::TextDone() {
  text_done_ = true;
  done_query_wanted_ = false;
  done_query_at_.reset();
  if (when_keyed_) std::exchange(when_keyed_, nullptr)();
}

void TWinKeyerBackend::ForgetText() {
  when_keyed_ = nullptr;
  text_done_ = true;
  done_query_wanted_ = false;
  done_query_at_.reset();
}

std::optional<KeyerClock::time_point> TWinKeyerBackend::DoneQueryDue() const {
  if (!open_ || !when_keyed_ || text_done_ || !waiting_.empty() || probe_at_) return std::nullopt;
  KeyerClock::time_point due;
  if (done_query_at_) {
    due = *done_query_at_ + kAnswerLimit;  // its answer came too soon to be told apart
  } else if (done_query_wanted_) {
    due = text_written_at_;
  } else if (heard_since_) {
    due = status_at_ + kSilenceQuery;  // busy: asked again now and then, for a lost status
  } else {
    due = text_written_at_ + kDoneQuery;
  }
  return std::max(due, held_until_);
}

void TWinKeyerBackend::AskDone() {
  done_query_wanted_ = false;
  const KeyerClock::time_point now = time_.Now();
  if (!Write(kStatusRequest)) return;
  done_query_at_ = now;
  probe_at_ = now;  // a keyer that does not answer is lost, as with any status request
}

}  // namespace tonebridge
