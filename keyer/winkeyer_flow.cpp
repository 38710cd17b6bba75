// The WinKeyer after the open: what it says back, text that waits for the keyer's buffer and
// for the line, and a line that fails.
#include <algorithm>
#include <utility>

#include "keyer/winkeyer_backend.h"
#include "keyer/winkeyer_reply.h"

namespace tonebridge {
namespace {

constexpr uint8_t kStatusRequest = 0x15;

}  // namespace

KeyerClock::time_point TWinKeyerBackend::NextLineFree(KeyerClock::time_point free_at,
                                                      KeyerClock::time_point now) {
  // A byte written less than a byte time after the line was free keeps the schedule: the wake-up
  // came late, the line did not stand idle, and late wake-ups must not add up. After a longer
  // gap the line was idle, and the schedule starts afresh from now: no burst to catch up.
  return (now < free_at + kByteTime ? free_at : now) + kByteTime;
}

int TWinKeyerBackend::Handle() const {
  return open_ ? line_->Handle() : -1;
}

TStatus TWinKeyerBackend::Put(uint8_t byte, bool as_string) {
  TStatus written = as_string ? line_->SendString(std::string(1, static_cast<char>(byte)))
                              : line_->SendByte(byte);
  if (written.Ok()) line_free_at_ = NextLineFree(line_free_at_, time_.Now());
  return written;
}

TStatus TWinKeyerBackend::PutBytes(std::initializer_list<uint8_t> bytes) {
  for (const uint8_t byte : bytes) {
    if (TStatus written = Put(byte); !written.Ok()) return written;
  }
  return {};
}

bool TWinKeyerBackend::Write(uint8_t byte, bool as_string) {
  const TStatus written = Put(byte, as_string);
  if (written.Ok()) return true;
  if (open_) Fail(written.Code(), written.Text());
  return false;
}

bool TWinKeyerBackend::WriteWaiting() {
  const TPending next = waiting_.front();
  // Taken off the queue once written: a write that fails counts the byte as not keyed.
  if (!Write(next.byte, next.as_string)) return false;
  waiting_.pop_front();
  // A buffered speed step 1C lasts in the keyer until a buffered 1E; the other buffered
  // commands of a text (18 n, 19 n) leave the speed alone.
  if (next.starts_unit && !next.character) {
    if (next.byte == winkeyer_command::kBufferedSpeed) step_in_keyer_ = true;
    if (next.byte == winkeyer_command::kCancelSpeed) step_in_keyer_ = false;
  }
  return true;
}

void TWinKeyerBackend::Enqueue(std::initializer_list<TPending> bytes) {
  // Text for a keyer that had nothing in flight: its silence so far was that of an idle keyer.
  if (!InFlight()) quiet_from_ = time_.Now();
  waiting_.insert(waiting_.end(), bytes.begin(), bytes.end());
}

void TWinKeyerBackend::Pump() {
  // Speed commands go before text, and nothing goes within the pause after one.
  if (SendWaitingSpeed() || Held() || !speeds_waiting_.empty()) return;
  if (stale_query_wanted_ && HeldByXoff()) {
    // Whether the XOFF is stale: the keyer is asked (no unit is open: XOFF holds the next one).
    stale_query_wanted_ = false;
    if (!Write(kStatusRequest)) return;
    stale_query_at_ = time_.Now();
  }
  // One byte per line time: the byte before it has left the line when this one is written.
  // XOFF holds the next unit, never the rest of one that has begun.
  while (open_ && !waiting_.empty() && !HeldByXoff() && time_.Now() >= line_free_at_) {
    if (waiting_.front().starts_unit) send_unit_past_xoff_ = false;  // one unit only
    if (!WriteWaiting()) return;
  }
}

bool TWinKeyerBackend::FinishUnit() {
  while (open_ && !waiting_.empty() && !waiting_.front().starts_unit) {
    if (!WriteWaiting()) return false;
  }
  return true;
}

void TWinKeyerBackend::ReadNow() {
  while (open_ && line_->CanRead(0).Ok()) {
    uint8_t byte = 0;
    if (const TStatus read = line_->RecvByte(0, byte); !read.Ok()) {
      // Readable but nothing to read: the device hung up (or the read failed).
      Fail(read.Code(), read.Text());
      return;
    }
    Heard();
    TakeStatus(byte);
  }
  Pump();
}

void TWinKeyerBackend::Heard() {
  quiet_from_ = time_.Now();
  probe_at_.reset();
}

bool TWinKeyerBackend::InFlight() const {
  // Text held by XOFF has its own status requests (kXoffQuery) and is not counted here.
  return !waiting_.empty() && !HeldByXoff();
}

void TWinKeyerBackend::TakeStatus(uint8_t byte) {
  const TKeyerByte said = DecodeKeyerByte(byte, false);
  if (said.kind != TKeyerByte::Kind::kStatus) return;  // pot reports and echo: nothing to do
  const KeyerClock::time_point now = time_.Now();
  if (said.break_in) {
    // The operator keys by hand and the keyer has emptied its buffer: the rest of a macro must
    // not resume under the paddles, and an XOFF from before does not hold.
    DropWaitingAndTell();
    ForgetXoff();
    return;
  }
  // A status sent before the keyer took the clear buffer in still tells of the full buffer.
  if (abort_at_ && now < *abort_at_ + 2 * kByteTime) return;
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

void TWinKeyerBackend::ForgetXoff() {
  xoff_ = false;
  stale_query_wanted_ = false;
  stale_query_at_.reset();
  send_unit_past_xoff_ = false;
}

bool TWinKeyerBackend::HeldByXoff() const {
  return xoff_ && !send_unit_past_xoff_ && !waiting_.empty() && waiting_.front().starts_unit;
}

std::optional<KeyerClock::time_point> TWinKeyerBackend::Deadline() const {
  if (!open_) return std::nullopt;
  std::optional<KeyerClock::time_point> due;
  if (probe_at_) {
    due = *probe_at_ + kAnswerLimit;
  } else if (InFlight()) {
    due = std::max(quiet_from_ + kSilenceQuery, held_until_);
  }
  const auto sooner = [&due](KeyerClock::time_point when) {
    return due ? std::min(*due, when) : when;
  };
  if (!speeds_waiting_.empty()) return sooner(held_until_);
  if (waiting_.empty()) return due;
  if (HeldByXoff()) {
    if (stale_query_wanted_) return sooner(held_until_);  // at once, or when the pause ends
    return sooner(std::max(next_status_query_, held_until_));
  }
  return sooner(std::max(line_free_at_, held_until_));
}

void TWinKeyerBackend::Tick() {
  if (!open_) return;
  if (probe_at_ && time_.Now() >= *probe_at_ + kAnswerLimit) {
    // Asked, and not a byte since: the keyer is gone, though its line may still take bytes.
    Fail(kNotAnswering, kNotAnsweringText);
    return;
  }
  if (!probe_at_ && !Held() && InFlight() && time_.Now() >= quiet_from_ + kSilenceQuery) {
    probe_at_ = time_.Now();
    if (!FinishUnit() || !Write(kStatusRequest)) return;
    // The same request answers a long XOFF.
    if (HeldByXoff()) next_status_query_ = time_.Now() + kXoffQueryRepeat;
  }
  if (!Held() && HeldByXoff() && time_.Now() >= next_status_query_) {
    next_status_query_ = time_.Now() + kXoffQueryRepeat;
    if (!FinishUnit() || !Write(kStatusRequest)) return;
  }
  Pump();
}

size_t TWinKeyerBackend::DropWaiting() {
  auto first_unit = std::find_if(waiting_.begin(), waiting_.end(),
                                 [](const TPending& p) { return p.starts_unit; });
  const size_t characters = static_cast<size_t>(std::count_if(
      first_unit, waiting_.end(), [](const TPending& p) { return p.starts_unit && p.character; }));
  waiting_.erase(first_unit, waiting_.end());
  return characters;
}

void TWinKeyerBackend::DropWaitingAndTell() {
  if (const size_t dropped = DropWaiting(); dropped > 0) {
    TKeyerReport report;
    report.kind = TKeyerReport::Kind::kNotKeyed;
    report.not_keyed = dropped;
    report_(report);
  }
}

size_t TWinKeyerBackend::TakeNotKeyed() {
  return std::exchange(not_keyed_, 0);
}

void TWinKeyerBackend::Fail(int code, const std::string& text) {
  if (!open_) return;
  open_ = false;
  tuned_ = false;  // a lost line takes no key-up: the keyer's own time ends a tune
  ForgetXoff();
  speeds_waiting_.clear();
  probe_at_.reset();
  TKeyerReport report;
  report.kind = TKeyerReport::Kind::kLineLost;
  report.error_code = code;
  report.error_text = text;
  // Text of a message being handed over now is counted with that message; text that was
  // waiting on its own is told with the loss.
  const size_t lost = DropWaiting();
  waiting_.clear();
  if (sending_text_) {
    not_keyed_ += lost;
  } else {
    report.not_keyed = lost;
  }
  report_(report);  // the owner stops watching the descriptor before it is closed
  line_->Close();
}

}  // namespace tonebridge
