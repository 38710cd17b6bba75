// A model of the keyer facade driving a WinKeyer on the recording serial line, written from the
// wire rules (doc/protocol.md) apart from the keyer code. For each call it gives what the real
// facade must leave behind: the line's record (write calls, reads, drains, pauses, closes), the
// reports, the fields, the deadline. The rules it holds the keyer to:
// - the open: 0D 0D 0D, pause; 00 04 14, pause, collect; succeed iff the last answer (below 80)
//   is 14, else first 13 13 13 0B 00 00 03, drain, pause, collect (put aside) and the same with
//   13 13 13 as the sync; 00 02, pause, collect (the version, else the echo's 20); drain, 02 n,
//   pause (the facade here keeps no note of host sessions). Replies
//   are collected until 10 ms of quiet, at most 256 bytes. A line that fails is let go with its
//   error; a wrong echo leaves it connected with 1000.
// - text: upper-cased; '+'/'-' step the speed by 5 (wrapping) and send 1C n; eleven characters
//   go as 1B x y; every byte in a write call of its own; at most 64 KiB wait, the rest refused
//   and counted.
// - speed: while open, 02 n is followed by 50 ms in which nothing else is written, kept by the
//   timer; a speed within it waits; an abort or a close does not; an abort collapses the
//   waiting speeds into the last. Backspace, pot set-up and pot query wait out the pauses.
//   Once a speed step 1C n has reached the keyer, the next 02 n comes as 1E 02 n, until an
//   abort 0A, a 1E or a new open ends the step.
// - flow: a byte goes when the one before has had its line time (11 bits at 1200 baud); XOFF
//   holds the next unit, never the rest of one; after 2 s of XOFF with text waiting 15 is sent,
//   then once a second; a command first writes the rest of a begun unit; an abort drops the
//   waiting units; a break-in status drops them and tells their characters.
// - stale XOFF: an abort or a break-in ends an XOFF; status bytes read less than two byte times
//   after the 0A are ignored (they left the keyer before it). A status saying XOFF and not busy
//   asks for a status (15, written when text stands held by XOFF, not within a speed pause);
//   the first status read two byte times or more after that 15 decides: XOFF and not busy
//   again lets one unit pass the XOFF.
// - a silent keyer: while text waits that XOFF does not hold and nothing was read from the
//   keyer for 2 s (counted from the last byte read, or from when such text began to wait),
//   15 is written (after the rest of a begun unit); with no byte read 1 s after it, the line
//   is lost with 1001.
// - a line that fails after the open is closed and reported; text waiting and text sent until
//   the next open count as not keyed (with the message being handed over, or in the report).
// Write calls on a line that is not connected reach no device and are left out on both sides.
#pragma once

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/line_model.h"
#include "keyer/keyer_backend.h"
#include "platform/byte_time.h"

namespace tonebridge::fuzz {

using namespace std::chrono_literals;

inline constexpr char kModelDevice[] = "/dev/ttyUSB0";
inline constexpr std::chrono::microseconds kModelByteTime = kLineByteTime;
inline constexpr size_t kModelMaxWaiting = 64 * 1024;

inline std::string DescribeReport(const TKeyerReport& report) {
  if (report.kind == TKeyerReport::Kind::kNotKeyed) {
    return "not keyed " + std::to_string(report.not_keyed);
  }
  return "line lost " + std::to_string(report.error_code) + " " + report.error_text + ", " +
         std::to_string(report.not_keyed) + " not keyed";
}

class TModelKeyer {
 public:
  explicit TModelKeyer(KeyerClock::time_point now) : line(now) {}

  // The facade's fields.
  bool active = false;
  uint16_t speed = 0;
  uint16_t error_code = 0;
  std::string error_desc;
  std::string version;
  std::string device = kModelDevice;
  uint16_t min_speed = 5;
  TModelLine line;
  // The scripted keyer's turn, after each pause of an open.
  std::function<void()> on_open_pause;

  KeyerClock::time_point Now() const { return line.now; }
  void AdvanceTo(KeyerClock::time_point when) { line.now = std::max(line.now, when); }
  TLineRecord TakeRecord() { return std::exchange(line.record, {}); }
  std::vector<std::string> TakeReports() { return std::exchange(reports_, {}); }
  size_t Waiting() const { return waiting_.size(); }
  bool Xoff() const { return xoff_; }

  void Open() {
    if (active) Close();
    lost_ = false;
    open_ = false;
    opening_ = true;
    OpenExchange();
    opening_ = false;
  }

  void Close() {
    if (!active) return;
    // Host close at once, after the rest of a begun unit; the text still waiting is told.
    FinishUnit();
    open_ = false;
    if (const size_t dropped = DropWaiting(); dropped > 0) NotKeyed(dropped);
    speeds_.clear();
    EndXoff();
    Write(0x00);
    Write(0x03);
    line.Drain();
    line.Close();
    active = false;
  }

  // While open: 02 n, then 50 ms in which nothing else is written, kept by the timer; a speed
  // given within that pause waits for it. While not open: drain, 02 n, a pause in the call.
  void SetSpeed(uint16_t value) {
    speed = value;
    if (!open_) {
      line.Drain();
      Write(0x02) && Write(static_cast<uint8_t>(value & 0xFF));
      Pause(50ms);
      return;
    }
    speeds_.push_back(value);
    NextSpeed();
  }

  // At once, also within a speed pause; the waiting speeds collapse into the last.
  void StopSending() {
    if (!active) return;
    DropWaiting();  // asked for: not told
    if (speeds_.size() > 1) speeds_.erase(speeds_.begin(), speeds_.end() - 1);
    if (!FinishUnit() || !Write(0x0A)) return;
    // The keyer's buffer is empty: no XOFF, no speed step; what it said before is on its way.
    EndXoff();
    step_in_keyer_ = false;
    cleared_at_ = line.now;
    NextSpeed();
  }

  void DelLastChar() {
    if (!active) return;
    WaitOutPauses();
    FinishUnit() && Write(0x08);
  }

  void SetPotRange(uint16_t min, uint16_t max) {
    min_speed = min;
    if (active) {
      WaitOutPauses();
      FinishUnit() && Write(0x05) && Write(static_cast<uint8_t>(min & 0xFF)) &&
          Write(static_cast<uint8_t>(max & 0xFF));
    }
  }

  // 07, a pause, then the pot reports (80-BF) read until the line is quiet: the last one counts.
  // Status bytes among them are taken as the front-end takes them.
  uint16_t PotSpeed() {
    WaitOutPauses();
    FinishUnit() && Write(0x07);
    Pause(50ms);
    uint8_t reply = 0;
    Collect(reply, [this](uint8_t b) {
      if (open_) Heard();
      if ((b & 0xC0) == 0x80) return true;
      if (open_) Status(b);
      return false;
    });
    return static_cast<uint16_t>(min_speed + (reply & 0x3F));
  }

  void SendText(std::string_view text) {
    if (!active) {
      if (lost_) facade_not_keyed_ += Characters(text);
      return;
    }
    sending_text_ = true;
    for (const char raw : text) {
      const char c = raw >= 'a' && raw <= 'z' ? static_cast<char>(raw - 'a' + 'A') : raw;
      const bool step = c == '+' || c == '-';
      const char* pair = step ? nullptr : MergedPair(c);
      const size_t size = step ? 2 : pair != nullptr ? 3 : 1;
      if (!open_ || waiting_.size() + size > kModelMaxWaiting) {
        if (!step) ++not_keyed_;
        continue;
      }
      if (!Moving()) heard_at_ = line.now;  // a keyer with nothing to do says nothing
      if (step) {
        speed = static_cast<uint16_t>(c == '+' ? speed + 5 : speed - 5);
        waiting_.push_back({0x1C, true, false});
        waiting_.push_back({static_cast<uint8_t>(speed & 0xFF), false, false});
      } else if (pair != nullptr) {
        waiting_.push_back({0x1B, true, true});
        waiting_.push_back({static_cast<uint8_t>(pair[0]), false, true});
        waiting_.push_back({static_cast<uint8_t>(pair[1]), false, true});
      } else {
        waiting_.push_back({static_cast<uint8_t>(c), true, true});
      }
      Pump();
    }
    sending_text_ = false;
  }

  size_t TakeNotKeyed() {
    return std::exchange(facade_not_keyed_, 0) + std::exchange(not_keyed_, 0);
  }

  // The front-end: the line is readable.
  void ReadNow() {
    if (!active) return;
    while (open_ && line.Readable()) {
      if (line.input.empty()) return Fail(EIO);  // readable, nothing to read: hung up
      const uint8_t byte = line.Read();
      Heard();
      Status(byte);
    }
    Pump();
  }

  // The front-end: its timer ran out.
  void Tick() {
    if (!active || !open_) return;
    if (asked_alive_at_ && line.now >= *asked_alive_at_ + 1s) return Fail(1001);
    if (!asked_alive_at_ && !Held() && Moving() && line.now >= heard_at_ + 2s) {
      asked_alive_at_ = line.now;
      if (!FinishUnit() || !Write(0x15)) return;
      if (HeldByXoff()) next_query_ = line.now + 1s;  // it asks about the XOFF as well
    }
    if (!Held() && HeldByXoff() && line.now >= next_query_) {
      next_query_ = line.now + 1s;
      if (!FinishUnit() || !Write(0x15)) return;
    }
    Pump();
  }

  std::optional<KeyerClock::time_point> Deadline() const {
    if (!active || !open_) return std::nullopt;
    std::optional<KeyerClock::time_point> alive;  // when the keyer's silence is next looked at
    if (asked_alive_at_) {
      alive = *asked_alive_at_ + 1s;
    } else if (Moving()) {
      alive = std::max(heard_at_ + 2s, held_until_);
    }
    const auto first = [&alive](KeyerClock::time_point when) {
      return alive && *alive < when ? *alive : when;
    };
    if (!speeds_.empty()) return first(held_until_);
    if (waiting_.empty()) return alive;
    if (HeldByXoff()) {
      return first(stale_ask_ ? held_until_ : std::max(next_query_, held_until_));
    }
    return first(std::max(free_at_, held_until_));
  }

 private:
  struct TQueued {
    uint8_t byte;
    bool starts_unit;
    bool character;  // of a unit that is a keyed character (not a speed step)
  };

  static const char* MergedPair(char c) {
    static constexpr std::string_view kCharacters = "()./:;<=>?@";
    static constexpr const char* kPairs[] = {"KN", "KK", "ZM", "DN", "KN", "AA",
                                             "AR", "BT", "SK", "UD", "AC"};
    const size_t at = kCharacters.find(c);
    return c != '\0' && at != std::string_view::npos ? kPairs[at] : nullptr;
  }

  static size_t Characters(std::string_view text) {
    return static_cast<size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return c != '+' && c != '-'; }));
  }

  void OpenExchange() {
    if (line.connected && line.device != device) line.Close();
    line.Connect(device);
    free_at_ = line.now;
    const auto line_failed = [this] {
      error_code = static_cast<uint16_t>(line.error);
      error_desc = ModelErrorText(line.error);
      line.Close();
    };
    uint8_t reply = 0;
    const auto answer = [](uint8_t b) { return b < 0x80; };
    const auto exchange = [&](uint8_t sync) {
      if (!Write(sync) || !Write(sync) || !Write(sync)) return false;
      Pause(50ms);
      reply = 0;
      if (!Write(0x00) || !Write(0x04) || !Write(0x14)) return false;
      Pause(50ms);
      return Collect(reply, answer);
    };
    if (!exchange(0x0D)) return line_failed();
    if (reply != 0x14) {  // a keyer that may be in host mode is brought back, and asked again
      if (!Write(0x13) || !Write(0x13) || !Write(0x13) || !Write(0x0B) || !Write(0x00) ||
          !Write(0x00) || !Write(0x03)) {
        return line_failed();
      }
      line.Drain();
      Pause(50ms);
      uint8_t ignored = 0;
      if (!Collect(ignored, answer) || !exchange(0x13)) return line_failed();
    }
    if (reply != 0x14) {
      error_code = 1000;
      error_desc = "WinKeyer USB inicialization failed";
      return;  // the line stays connected
    }
    if (!Write(0x00) || !Write(0x02)) return line_failed();
    Pause(50ms);
    if (!Collect(reply, answer)) return line_failed();
    SetSpeed(speed);
    if (line.error != 0) return line_failed();
    waiting_.clear();
    speeds_.clear();
    held_until_ = {};
    EndXoff();
    cleared_at_.reset();
    step_in_keyer_ = false;
    heard_at_ = line.now;
    asked_alive_at_.reset();
    not_keyed_ = 0;
    open_ = true;
    active = true;
    error_code = 0;
    error_desc = "OK";
    version = std::to_string(reply);
  }

  // Reads while bytes keep coming (a 10 ms wait that finds none ends it), at most 256 of them;
  // `last` keeps the last one `accept` takes. False when the line hung up or is not there.
  template <typename Accept>
  bool Collect(uint8_t& last, Accept accept) {
    for (int count = 0; count < 256; ++count) {
      if (!line.Readable()) return line.Quiet(10ms);
      if (line.input.empty()) {  // hung up
        line.error = EIO;
        return false;
      }
      const uint8_t byte = line.Read();
      if (accept(byte)) last = byte;
    }
    return true;
  }

  void Status(uint8_t byte) {
    if ((byte & 0xC0) != 0xC0) return;  // pot reports and echo change nothing here
    // A break-in: the keyer's buffer is empty, and an XOFF from before does not hold.
    if ((byte & 0x02) != 0) {
      if (const size_t dropped = DropWaiting(); dropped > 0) NotKeyed(dropped);
      return EndXoff();
    }
    if (cleared_at_ && line.now < *cleared_at_ + 2 * kModelByteTime) return;  // from before 0A
    const bool xoff = (byte & 0x01) != 0;
    const bool idle_xoff = xoff && (byte & 0x04) == 0;
    if (stale_asked_at_ && line.now >= *stale_asked_at_ + 2 * kModelByteTime) {
      stale_asked_at_.reset();  // the answer
      pass_xoff_ = idle_xoff;
    } else if (idle_xoff && !stale_asked_at_ && !pass_xoff_) {
      stale_ask_ = true;
    }
    if (!xoff) EndXoff();
    if (xoff && !xoff_) next_query_ = line.now + 2s;
    xoff_ = xoff;
  }

  void EndXoff() {
    xoff_ = false;
    stale_ask_ = false;
    stale_asked_at_.reset();
    pass_xoff_ = false;
  }

  // XOFF holds the next unit, unless the keyer's XOFF was found stale for it.
  bool HeldByXoff() const {
    return xoff_ && !pass_xoff_ && !waiting_.empty() && waiting_.front().starts_unit;
  }

  // Text waits that XOFF does not hold: the keyer should be saying something.
  bool Moving() const { return !waiting_.empty() && !HeldByXoff(); }

  void Heard() {
    heard_at_ = line.now;
    asked_alive_at_.reset();
  }

  bool Held() const { return line.now < held_until_; }

  // The next waiting speed, once the pause before it is over.
  bool NextSpeed() {
    if (!open_ || speeds_.empty() || Held()) return false;
    const uint16_t value = speeds_.front();
    speeds_.pop_front();
    if (!FinishUnit()) return true;
    line.Drain();
    if (step_in_keyer_) {
      if (!Write(0x1E)) return true;
      step_in_keyer_ = false;
    }
    if (!Write(0x02) || !Write(static_cast<uint8_t>(value & 0xFF))) return true;
    held_until_ = line.now + 50ms;
    line.Hold(50ms);
    return true;
  }

  void WaitOutPauses() {
    while (open_ && (Held() || !speeds_.empty())) {
      if (Held()) {
        line.Pause(std::chrono::ceil<std::chrono::milliseconds>(held_until_ - line.now));
      } else {
        NextSpeed();
      }
    }
  }

  void Pump() {
    if (NextSpeed() || Held() || !speeds_.empty()) return;
    if (stale_ask_ && HeldByXoff()) {
      stale_ask_ = false;
      if (!Write(0x15)) return;
      stale_asked_at_ = line.now;
    }
    while (open_ && !HeldByXoff() && !waiting_.empty() && line.now >= free_at_) {
      const TQueued next = waiting_.front();
      if (next.starts_unit) pass_xoff_ = false;  // a stale XOFF lets one unit pass
      if (!Write(next.byte)) return;
      waiting_.pop_front();
      if (next.starts_unit && !next.character) step_in_keyer_ = true;  // 1C
    }
  }

  bool FinishUnit() {
    while (open_ && !waiting_.empty() && !waiting_.front().starts_unit) {
      if (!Write(waiting_.front().byte)) return false;
      waiting_.pop_front();
    }
    return true;
  }

  // Drops the whole units waiting (not the rest of a begun one); gives their characters.
  size_t DropWaiting() {
    auto first = std::find_if(waiting_.begin(), waiting_.end(),
                              [](const TQueued& w) { return w.starts_unit; });
    const size_t characters = static_cast<size_t>(std::count_if(
        first, waiting_.end(), [](const TQueued& w) { return w.starts_unit && w.character; }));
    waiting_.erase(first, waiting_.end());
    return characters;
  }

  void NotKeyed(size_t count) {
    TKeyerReport report;
    report.kind = TKeyerReport::Kind::kNotKeyed;
    report.not_keyed = count;
    reports_.push_back(DescribeReport(report));
  }

  // The line failed after the open: closed, reported; its text is not keyed.
  void Fail(int code) {
    open_ = false;
    EndXoff();
    asked_alive_at_.reset();
    speeds_.clear();
    const size_t lost = DropWaiting();
    waiting_.clear();
    TKeyerReport report;
    report.error_code = code;
    report.error_text = ModelErrorText(code);
    if (sending_text_) {
      not_keyed_ += lost;
    } else {
      report.not_keyed = lost;
    }
    reports_.push_back(DescribeReport(report));
    active = false;
    lost_ = true;
    line.Close();
  }

  // One write call of one byte. A failure after the open loses the line.
  bool Write(uint8_t byte) {
    if (!line.Write(byte)) {
      if (open_ && line.connected) Fail(line.error);
      return false;
    }
    // Late by less than a byte time: the schedule holds; later: it starts again from now.
    free_at_ = (line.now < free_at_ + kModelByteTime ? free_at_ : line.now) + kModelByteTime;
    return true;
  }

  void Pause(std::chrono::milliseconds length) {
    line.Pause(length);
    if (opening_ && on_open_pause) on_open_pause();
  }

  std::vector<std::string> reports_;
  bool lost_ = false;
  size_t facade_not_keyed_ = 0;
  bool open_ = false;
  bool opening_ = false;
  bool sending_text_ = false;
  bool xoff_ = false;
  std::deque<TQueued> waiting_;
  std::deque<uint16_t> speeds_;  // speed commands waiting for the pause before them
  KeyerClock::time_point held_until_{};
  KeyerClock::time_point free_at_{};
  KeyerClock::time_point next_query_{};
  size_t not_keyed_ = 0;
  bool step_in_keyer_ = false;  // a 1C reached the keyer since the last 0A, 1E or open
  std::optional<KeyerClock::time_point> cleared_at_;  // the last 0A
  bool stale_ask_ = false;                            // a 15 about an idle XOFF is due
  std::optional<KeyerClock::time_point> stale_asked_at_;
  bool pass_xoff_ = false;             // the XOFF was found stale: the next unit goes
  KeyerClock::time_point heard_at_{};  // the keyer's silence counts from here
  std::optional<KeyerClock::time_point> asked_alive_at_;
};

}  // namespace tonebridge::fuzz
