/*
 * Keys host commands in order against a clock that the caller supplies. Take() first runs
 * Advance() up to the command's time, then acts on it at once or queues it; StartNext() moves
 * queued items into current_, the one item being keyed. Advance() works through what has fallen
 * due and starts each following item at the moment the previous one ended, not at the time of the
 * call, so late or rare calls give the same keying times. Results are appended to the caller's
 * output, with status and key changes added when they differ from the last ones reported.
 * NextDue() gives the time for the next Advance().
 */
#include "tools/winkeyer_sim/winkeyer_model.h"

#include <algorithm>

#include "tools/winkeyer_sim/morse.h"

namespace tonebridge {
namespace {

using K = WinKeyerEventKind;

constexpr uint8_t kKeyImmediate = 0x0B;  // key down while n is not 0, at once
constexpr uint8_t kKeyDown = 0x19;       // buffered key down for n seconds
constexpr uint8_t kWait = 0x1A;          // buffered wait for n seconds
constexpr uint8_t kCancelSpeed = 0x1E;   // back to the speed of the last 0x02
constexpr int kCharacterGap = 3;         // dots after every character
constexpr int kWordGapExtra = 4;         // a space adds these to the character gap: 7 in all

// Merged letters and buffered speed are 0x1B and 0x1C, but the decoder gives them kinds of their
// own, so the byte range under kCommand does not catch them.
bool IsBuffered(const WinKeyerEvent& event) {
  switch (event.kind) {
    case K::kText:
    case K::kMerged:
    case K::kBufferedSpeed:
      return true;
    case K::kCommand:
      return !event.bytes.empty() && event.bytes[0] >= 0x18 && event.bytes[0] <= 0x1F;
    default:
      return false;
  }
}

}  // namespace

int ClampWpm(int wpm) {
  return std::clamp(wpm, kWinKeyerMinWpm, kWinKeyerMaxWpm);
}

WinKeyerModel::WinKeyerModel(WinKeyerModelOptions options)
    : options_(options), base_wpm_(ClampWpm(options.wpm)), wpm_(base_wpm_) {
  // A negative scale would put the end of an item before its start.
  options_.time_scale = std::max(0.0, options_.time_scale);
}

SimClock::duration WinKeyerModel::Dot(int wpm) const {
  // The standard word PARIS lasts 50 dots, so a dot is 60 s / 50 = 1.2 s at 1 WPM and 60 ms at 20
  // WPM. Clamping also rules out a division by zero.
  const double nanoseconds = 1.2e9 / ClampWpm(wpm) * options_.time_scale;
  return std::chrono::duration_cast<SimClock::duration>(
      std::chrono::duration<double, std::nano>(nanoseconds));
}

uint8_t WinKeyerModel::Status() const {
  uint8_t status = kWinKeyerStatus;
  // Two thirds without rounding: of 128 bytes, 85 gives 255 > 256, which is false, and 86 gives
  // 258, which sets XOFF.
  if (fill_ * 3 > options_.buffer_size * 2 || stale_xoff_) status |= kWinKeyerXoff;
  if (break_in_) status |= kWinKeyerBreakIn;
  if (current_ || !buffer_.empty()) status |= kWinKeyerBusy;
  if (current_ && current_->waiting) status |= kWinKeyerWait;
  return status;
}

bool WinKeyerModel::KeyDown() const {
  return key_immediate_ || (current_ && current_->key_down);
}

void WinKeyerModel::UpdateKey(TimePoint at, WinKeyerModelOutput& out) {
  if (KeyDown() == key_reported_) return;
  key_reported_ = KeyDown();
  out.key.push_back({key_reported_, at});
}

// key_reported_ is left alone on purpose of order: the UpdateKey() that Take() calls afterwards
// still sees that the key was down and reports it coming up.
void WinKeyerModel::Reset() {
  StopKeying();
  key_immediate_ = false;
  host_mode_ = false;
  break_in_ = false;
  base_wpm_ = wpm_ = ClampWpm(options_.wpm);
  knob_rules_ = false;
  mode_ = 0;
  paddle_echoes_.clear();
  buffered_speed_ = false;
  stale_xoff_ = false;
  SetTiming(0, 0, 0);
  ptt_off_at_.reset();
  // Set directly, so the reset itself sends no status byte.
  reported_ = kWinKeyerStatus;
}

void WinKeyerModel::HostReset() {
  if (!options_.buffer_outlives_host) {
    Reset();
    return;
  }
  // Reset() empties these through StopKeying(), so they are moved out first and put back after.
  // fill_ has to travel with buffer_. The item being keyed keeps its times; later ones use the
  // restored settings.
  std::deque<WinKeyerEvent> buffer = std::move(buffer_);
  const size_t fill = fill_;
  std::optional<Keying> current = std::move(current_);
  Reset();
  buffer_ = std::move(buffer);
  fill_ = fill;
  current_ = std::move(current);
}

void WinKeyerModel::SetTiming(int farnsworth, int ptt_lead, int ptt_tail) {
  farnsworth_ = farnsworth;
  const auto scaled = [this](int units) {
    return std::chrono::duration_cast<SimClock::duration>(
        std::chrono::duration<double, std::milli>(10.0 * units * options_.time_scale));
  };
  ptt_lead_ = scaled(ptt_lead);
  ptt_tail_ = scaled(ptt_tail);
}

void WinKeyerModel::StopKeying() {
  // A character cut before its elements end never reaches Record(), so it is neither listed as
  // keyed nor echoed at its end.
  buffer_.clear();
  fill_ = 0;
  current_.reset();
}

void WinKeyerModel::ReportStatus(WinKeyerModelOutput& out) {
  const uint8_t status = Status();
  if (status == reported_) return;
  reported_ = status;
  out.statuses.push_back(status);
  if (host_mode_) out.bytes.push_back(status);
}

void WinKeyerModel::Record(WinKeyerModelOutput& out) {
  // Advance() comes back to Record() until this flag is set, so it is set before any return.
  current_->recorded = true;
  if (!current_->is_character) return;
  const WinKeyerEvent& item = current_->item;
  WinKeyerKeyed keyed{item.text, item.kind == K::kMerged, current_->wpm, current_->start,
                      current_->elements_end};
  keyed_text_ += keyed.text;
  if (SerialEcho() && !options_.echo_at_start && host_mode_)
    out.bytes.insert(out.bytes.end(), item.text.begin(), item.text.end());
  out.keyed.push_back(keyed);
  keyed_.push_back(std::move(keyed));
}

void WinKeyerModel::StartNext(TimePoint now, WinKeyerModelOutput& out) {
  // Items that take no time are used up in this loop until one becomes current_ or the buffer is
  // empty.
  while (!current_ && !buffer_.empty() && !hold_ && !break_in_) {
    WinKeyerEvent item = std::move(buffer_.front());
    buffer_.pop_front();
    // Room is freed when an item starts, not when it ends.
    fill_ -= item.bytes.size();
    if (fill_ * 3 <= options_.buffer_size * 2) stale_xoff_ = false;
    Keying keying;
    keying.start = keying.elements_end = keying.end = now;
    keying.wpm = wpm_;
    // Farnsworth: elements at the Farnsworth speed, and the spaces stretched so that PARIS
    // (31 dots of elements, 19 of spaces) still takes 50 dots of the speed.
    const bool farnsworth = ClampWpm(farnsworth_) > wpm_ && farnsworth_ != 0;
    const SimClock::duration dot = farnsworth ? Dot(farnsworth_) : Dot(wpm_);
    // At 10 WPM with Farnsworth 20, dots are 120 and 60 ms: (50 * 120 - 31 * 60) / 19 gives a
    // space unit of about 218 ms.
    const SimClock::duration space = farnsworth ? (50 * Dot(wpm_) - 31 * dot) / 19 : dot;
    if (item.kind == K::kBufferedSpeed) {
      // The next item in the loop already reads the new speed.
      wpm_ = ClampWpm(item.value);
      buffered_speed_ = true;
      continue;
    }
    if (item.kind == K::kCommand) {
      const uint8_t command = item.bytes[0];
      if (command == kCancelSpeed) {
        wpm_ = base_wpm_;
        buffered_speed_ = false;
      }
      // Other buffered commands take no keying time and are dropped here; the size test guards
      // bytes[1].
      if ((command != kKeyDown && command != kWait) || item.bytes.size() < 2) continue;
      const auto seconds = std::chrono::duration<double>(item.bytes[1] * options_.time_scale);
      keying.end = now + std::chrono::duration_cast<SimClock::duration>(seconds);
      keying.waiting = command == kWait;
      keying.key_down = command == kKeyDown;
      keying.recorded = true;
    } else if (item.text == " ") {
      keying.end = now + kWordGapExtra * space;
      keying.is_character = true;
    } else {
      const int dots = MorseElementDots(item.text);
      if (dots == 0) continue;  // nothing to key for a character without a code
      // With a tail of 250 ms the PTT outlasts the 180 ms gap at 20 WPM, so the next letter gets
      // no lead-in; with no tail it gets one.
      if (!ptt_off_at_ || *ptt_off_at_ < now) keying.start = now + ptt_lead_;  // PTT lead-in
      keying.elements_end = keying.start + dots * dot;
      // T at 20 WPM: elements end after 180 ms, and the next item may start at 360 ms.
      keying.end = keying.elements_end + kCharacterGap * space;
      keying.is_character = true;
      ptt_off_at_ = keying.elements_end + ptt_tail_;
    }
    if (keying.is_character && SerialEcho() && options_.echo_at_start && host_mode_) {
      out.bytes.insert(out.bytes.end(), item.text.begin(), item.text.end());
    }
    keying.item = std::move(item);
    current_ = std::move(keying);
    // A word space has no elements and is recorded as it starts, as is any character at time scale
    // 0.
    if (current_->elements_end <= now && !current_->recorded) Record(out);
  }
  // Called once after the loop, so a 19 n that directly follows another keeps the key down without
  // a report between them.
  UpdateKey(now, out);
}

void WinKeyerModel::Advance(TimePoint now, WinKeyerModelOutput& out) {
  latest_ = std::max(latest_, now);
  now = latest_;
  for (;;) {
    // Ties go to the echo. Paddling "T " puts the echo of the space at 10 dots, just when the
    // break-in ends, and it still goes out before the status without BREAKIN.
    const bool paddle_first =
        !paddle_echoes_.empty() && paddle_echoes_.front().first <= now &&
        (!current_ || paddle_echoes_.front().first <= current_->elements_end) &&
        (!break_in_ || paddle_echoes_.front().first <= break_in_end_);
    if (paddle_first) {
      if (host_mode_) out.bytes.push_back(static_cast<uint8_t>(paddle_echoes_.front().second));
      paddle_echoes_.pop_front();
    } else if (break_in_ && break_in_end_ <= now) {
      break_in_ = false;
      StartNext(break_in_end_, out);
      ReportStatus(out);
    } else if (current_ && !current_->recorded && current_->elements_end <= now) {
      Record(out);
    } else if (current_ && current_->end <= now) {
      // Copied first, since the reset destroys it.
      const TimePoint end = current_->end;
      current_.reset();
      StartNext(end, out);
      ReportStatus(out);
    } else {
      return;
    }
  }
}

void WinKeyerModel::Take(const WinKeyerEvent& event, TimePoint now, WinKeyerModelOutput& out) {
  Advance(now, out);
  now = latest_;
  switch (event.kind) {
    case K::kHostOpen:
      HostReset();
      host_mode_ = true;
      UpdateKey(now, out);
      return;
    case K::kHostClose: {
      // Read before HostReset(), which clears host_mode_.
      const bool stays = host_mode_ && options_.stays_in_host_mode;
      HostReset();
      host_mode_ = stays;
      UpdateKey(now, out);
      return;
    }
    case K::kSpeed:
      // 02 00 hands the speed to the knob, where the firmware lets it.
      knob_rules_ = event.value == 0;
      if (knob_rules_ && options_.knob == WinKeyerKnob::kNever) return;
      // knob_wpm_ starts at 0, so 02 00 before a knob position is set gives the minimum of 5 WPM.
      base_wpm_ = ClampWpm(knob_rules_ ? knob_wpm_ : event.value);
      if (!options_.sticky_buffered_speed || !buffered_speed_) wpm_ = base_wpm_;
      return;
    case K::kClearBuffer:
      // The status has to be read before StopKeying() empties the buffer.
      if (options_.sticky_xoff && (Status() & kWinKeyerXoff) != 0) stale_xoff_ = true;
      if (options_.sticky_buffered_speed) {
        wpm_ = base_wpm_;
        buffered_speed_ = false;
      }
      StopKeying();
      // The buffer is empty now, so this starts nothing; its UpdateKey() reports the key-up of a
      // 19 n that was cut.
      StartNext(now, out);
      break;
    case K::kBackspace:
      // A character already being keyed has left the buffer and cannot be taken back. A speed
      // change at the end of the buffer also stops the backspace.
      if (!buffer_.empty() &&
          (buffer_.back().kind == K::kText || buffer_.back().kind == K::kMerged)) {
        fill_ -= buffer_.back().bytes.size();
        buffer_.pop_back();
      }
      break;
    case K::kCommand:
      if (host_mode_ && event.bytes.size() == 2 && event.bytes[0] == kKeyImmediate) {
        key_immediate_ = event.bytes[1] != 0;
        // The key-up ends a buffered key-down as well; what waits behind it goes on.
        if (!key_immediate_ && current_ && current_->key_down) {
          current_.reset();
          StartNext(now, out);
        }
        UpdateKey(now, out);
        break;
      }
      [[fallthrough]];
    default:
      if (!host_mode_ || !IsBuffered(event)) return;
      // All or nothing: with 126 of 128 bytes used, a three-byte merge is lost whole, and the
      // status stays as it was.
      if (fill_ + event.bytes.size() > options_.buffer_size) {
        lost_ += event.bytes.size();
        out.lost.push_back(event.bytes.size());
        return;
      }
      buffer_.push_back(event);
      fill_ += event.bytes.size();
      StartNext(now, out);
      // Taken after StartNext(), so a command that starts at once does not count towards the
      // largest fill.
      max_fill_ = std::max(max_fill_, fill_);
  }
  ReportStatus(out);
}

std::optional<WinKeyerModel::TimePoint> WinKeyerModel::NextDue() const {
  std::optional<TimePoint> due;
  const auto consider = [&due](TimePoint t) { due = due ? std::min(*due, t) : t; };
  if (break_in_) consider(break_in_end_);
  if (!paddle_echoes_.empty()) consider(paddle_echoes_.front().first);
  // Mirrors Advance(): first the end of the elements, then, once recorded, the end of the gap.
  if (current_) consider(current_->recorded ? current_->end : current_->elements_end);
  return due;
}

void WinKeyerModel::TurnKnob(int wpm, TimePoint now, WinKeyerModelOutput& out) {
  Advance(now, out);
  // Remembered even when the speed stays, so that a later 02 00 can take it over.
  knob_wpm_ = wpm;
  // Without a host the knob is the speed on every keyer.
  const bool sets_speed = !host_mode_ || options_.knob == WinKeyerKnob::kSpeedAtOnce ||
                          (options_.knob == WinKeyerKnob::kReportOnly && knob_rules_);
  if (!sets_speed) return;
  base_wpm_ = ClampWpm(wpm);
  if (!options_.sticky_buffered_speed || !buffered_speed_) wpm_ = base_wpm_;
}

void WinKeyerModel::Paddle(const std::string& text, TimePoint now, WinKeyerModelOutput& out) {
  Advance(now, out);
  now = latest_;
  const SimClock::duration dot = Dot(wpm_);
  const bool paddle_echo = (mode_ & 0x40) != 0;
  TimePoint at = now;
  for (const char c : text) {
    if (c == ' ') {
      // The letter before has already added its gap of 3 dots, so the space is echoed 7 dots after
      // that letter's last element.
      if (paddle_echo) paddle_echoes_.push_back({at + kWordGapExtra * dot, ' '});
      at += kWordGapExtra * dot;
      continue;
    }
    const int dots = MorseElementDots(std::string_view(&c, 1));
    if (dots == 0) continue;
    const TimePoint elements_end = at + dots * dot;
    if (paddle_echo) paddle_echoes_.push_back({elements_end + 2 * dot, c});
    at = elements_end + kCharacterGap * dot;
  }
  // Paddling on an idle keyer raises no break-in; its echoes still go out through Advance().
  if (current_ || !buffer_.empty()) {
    // The time includes the last letter's gap: "TU" takes 6 + 10 = 16 dots, 960 ms at 20 WPM.
    BreakIn(now, at - now, out);  // the host's text is broken into
  }
}

void WinKeyerModel::SetHold(bool hold, TimePoint now, WinKeyerModelOutput& out) {
  // Set before Advance(), so that an item ending by `now` does not pull the next one out of the
  // buffer.
  hold_ = hold;
  Advance(now, out);
  StartNext(latest_, out);
  ReportStatus(out);
}

void WinKeyerModel::BreakIn(TimePoint now, SimClock::duration paddle_time,
                            WinKeyerModelOutput& out) {
  Advance(now, out);
  StopKeying();
  UpdateKey(latest_, out);
  // Set after the buffer is emptied and before the report, so the host gets one status with
  // BREAKIN on and busy off.
  break_in_ = true;
  break_in_end_ = latest_ + paddle_time;
  ReportStatus(out);
  // With a paddle time of 0 the break-in ends within this call.
  Advance(latest_, out);
}

}  // namespace tonebridge
