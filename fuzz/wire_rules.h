// The rules a WinKeyer's serial line must keep, checked on the recording line's record after
// every call on the keyer facade. They are written from the host protocol (doc/protocol.md and
// the WinKeyer's host commands) and do not work out what the backend writes: each byte, read
// and pause is held to the rules, whatever design the backend has.
//
// - The open: connect, 1200 8N2, DTR on, RTS off; 0D 0D 0D, pause; 00 04 14, pause, collect;
//   if the last answer (below 80) is not 14: 13 13 13 0A 0B 00 00 03, drain, pause, collect, the
//   exchange again with 13 as its sync, and while its answer is not 14 and 500 ms since the
//   0A 0B 00 00 03 have not passed, one wait for the rest of them, or reading and collecting
//   what came; then 1000 "WinKeyer USB inicialization failed" (the
//   port stays), or 00 02, pause, collect (the version: the last answer, else the echo's 20),
//   drain, 02 n, pause. Collecting reads until 10 ms of quiet, at most 256 bytes. A write or a
//   read that fails lets the port go with the line's error.
// - Grammar: after the open the wire is commands and units, one byte per write call. Commands
//   come whole: 02 n, 05 a b, 07, 08, 0A, 15, 1E (only right before 02) and the host close
//   00 03 (then the drain, then the port closed). A unit is a character as itself (a-z
//   upper-cased), one of eleven as the merge 1B x y, or '+'/'-' as the buffered speed 1C n with
//   the stored speed stepped by 5. No command inside a unit; each command only for its call.
// - Order and counts: the units written are the units asked, in order, each once. Units leave
//   the queue only by being written, or all at once: at an abort 0A (silently), a break-in
//   status, a host close or a lost line (their characters told as not keyed, exactly). Text
//   asked while the line is lost is told too; while closed, it is nothing. Of the speeds that
//   wait for a pause only the last asked goes: none waits behind another.
// - XOFF: no unit begins while the last status read said XOFF. An abort or a break-in ends it;
//   a status read less than two byte times after the 0A left before it; a status read two byte
//   times or more after a 15 that says XOFF and not busy lets one unit pass.
// - Pacing: a text byte is written while the bytes before it have less than a byte time left on
//   the line (every write counted, at 11 bits a byte), unless it is the rest of a unit that a
//   command follows at once. The first byte asked on a quiet, free line goes in the call.
// - Speed: 02 n after a drain (and 1E), the 1E there iff a 1C went since the last 0A, 1E or
//   open; then 50 ms (kept by the loop) in which only 0A or 00 03 is written. A speed asked
//   outside such a pause and with none waiting goes in the call; so do 0A, 00 03, 08, 05 a b, 07.
// - A silent keyer: 15 only while text waits; the line counts as lost with 1001 only when a 15
//   had no byte from the keyer for 1 s. Any other loss needs a failed write or read.
// - The timer: with nothing waiting and no 15 unanswered, no deadline.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "keyer/keyer_backend.h"
#include "keyer/byte_time.h"
#include "platform/os_error.h"
#include "tests/keyer/recording_serial_line.h"

namespace tonebridge::fuzz {

using namespace std::chrono_literals;
using test_support::Bytes;
using test_support::TLineCall;
using test_support::TLineRecord;

inline constexpr std::chrono::microseconds kByteTime = kLineByteTime;
inline constexpr size_t kMaxWaiting = 64 * 1024;

// One unit of text on the wire.
struct TWireUnit {
  Bytes bytes;
  bool character = true;  // else a speed step
};

// The units a text becomes, in order; `speed` is the stored speed, stepped by '+' and '-'.
inline std::vector<TWireUnit> TextUnits(std::string_view text, uint16_t& speed) {
  static constexpr std::string_view kMerged = "()./:;<=>?@";
  static constexpr const char* kLetters[] = {"KN", "KK", "ZM", "DN", "KN", "AA",
                                             "AR", "BT", "SK", "UD", "AC"};
  std::vector<TWireUnit> units;
  for (const char c : text) {
    if (c == '+' || c == '-') {
      speed = static_cast<uint16_t>(c == '+' ? speed + 5 : speed - 5);
      units.push_back({{0x1C, static_cast<uint8_t>(speed & 0xFF)}, false});
    } else if (const size_t at = kMerged.find(c); c != '\0' && at != std::string_view::npos) {
      units.push_back({{0x1B, static_cast<uint8_t>(kLetters[at][0]),
                        static_cast<uint8_t>(kLetters[at][1])}});
    } else {
      units.push_back({{static_cast<uint8_t>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c)}});
    }
  }
  return units;
}

inline std::string HexBytes(const Bytes& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (const uint8_t b : bytes) {
    text += ' ';
    text += kDigits[b >> 4];
    text += kDigits[b & 0x0F];
  }
  return text;
}

// The facade as seen after a call.
struct TFacadeView {
  bool active = false;
  uint16_t speed = 0;
  uint16_t error_code = 0;
  std::string error_desc;
  std::string version;
  std::optional<KeyerClock::time_point> deadline;
  std::optional<uint16_t> pot_speed;  // what a pot query gave
};

class TWireRules {
 public:
  explicit TWireRules(uint16_t speed) : speed_(speed) {}

  // The keyer's end of the line (the recording line's own rules): a hang-up fails writes and,
  // once what the keyer sent is read, reads; failing writes fail every write; a new connection
  // ends the hang-up, not the failing writes.
  void HangUp() { hung_up_ = true; }
  void FailWrites(int code) { write_error_ = code; }
  // Called at each pause of an open with its number (from 0): the keyer's turn.
  std::function<void(size_t pause)> on_open_pause;

  // Before a call: the clock, and what the call asks.
  void Begin(KeyerClock::time_point now) {
    now_ = now;
    ask_ = {};
    written_ = {};
    told_ = 0;
    loss_ = false;
    loss_code_ = 0;
    in_pause_at_begin_ = now < pause_until_ || !speeds_.empty();
    quiet_at_begin_ = session_ && pending_.empty() && rest_.empty() && speeds_.empty() &&
                      now >= pause_until_ && !xoff_ && busy_until_ <= now && !Failing();
    speed_before_ = speed_;
    session_was_ = session_;
    units_asked_ = 0;
    units_begun_ = 0;
    drained_ = false;
    expect_hold_ = false;
    expect_close_ = false;
    after_00_ = false;
    after_03_ = false;
    suspect_.reset();
    pot_reading_ = 0;
    open_result_ = {};
  }
  void AskText(std::string_view text) {
    ask_.kind = Ask::kText;
    if (!session_) {
      if (lost_) {
        told_ += static_cast<size_t>(
            std::count_if(text.begin(), text.end(), [](char c) { return c != '+' && c != '-'; }));
      }
      return;
    }
    speeds_after_.clear();
    for (size_t i = 0; i < text.size(); ++i) {
      const uint16_t before = speed_;
      TWireUnit unit = TextUnits(text.substr(i, 1), speed_).front();
      if (PendingBytes() + unit.bytes.size() > kMaxWaiting) {
        if (unit.character) ++told_;
        speed_ = before;  // a step refused is not taken
        continue;
      }
      if (!unit.character) speeds_after_.push_back(speed_);
      pending_.push_back(std::move(unit));
      ++units_asked_;
    }
  }
  void AskSpeed(uint16_t speed) {
    ask_.kind = Ask::kSpeed;
    ask_.value = speed;
    speed_ = speed;
    if (session_) {
      speeds_.clear();
      speeds_.push_back(speed);
    }
  }
  // The text waiting is dropped (asked for: not told), whatever the wire does; of the speeds
  // waiting only the last is kept.
  void AskStop() {
    ask_.kind = Ask::kStop;
    if (!session_) return;
    DropPending();
    if (speeds_.size() > 1) speeds_.erase(speeds_.begin(), speeds_.end() - 1);
  }
  void AskClose() { ask_.kind = Ask::kClose; }
  // `speed`: the facade's speed when the owner set it directly.
  void AskOpen(std::string device, std::optional<uint16_t> speed = std::nullopt) {
    ask_.kind = Ask::kOpen;
    lost_ = false;  // text is told as not keyed from a lost line until the next open
    device_ = std::move(device);
    if (speed) speed_ = *speed;
  }
  void AskBackspace() { ask_.kind = Ask::kBackspace; }
  void AskPotRange(uint16_t min, uint16_t max) {
    ask_.kind = Ask::kPotRange;
    ask_.params = {static_cast<uint8_t>(min & 0xFF), static_cast<uint8_t>(max & 0xFF)};
    min_speed_ = min;
  }
  void AskPotQuery() { ask_.kind = Ask::kPotQuery; }
  void AskOther() { ask_.kind = Ask::kOther; }

  // After the call: its record, the clock, the reports, the characters the call itself told as
  // not keyed, and the facade's fields.
  void End(const std::string& what, const TLineRecord& record, KeyerClock::time_point now,
           const std::vector<TKeyerReport>& reports, size_t told_by_call,
           const TFacadeView& facade) {
    what_ = what;
    record_ = &record;
    for (at_ = 0; at_ < record.size(); ++at_) Take(record[at_]);
    if (expect_close_) Fail("the port not closed after a failed write", "");
    if (suspect_) Fail("a text byte written before the line was free", HexBytes({*suspect_}));
    if (expect_hold_) Fail("02 n without the pause after it", "");
    if (now_ != now) Fail("the record's pauses and quiet periods do not add up to the clock", "");
    CheckAsk(facade);
    CheckReports(reports, told_by_call);
    CheckFacade(facade);
    record_ = nullptr;
  }

  // At the end of an input, after the timer ran until nothing waits: nothing asked is left,
  // unless XOFF holds it or the line fails.
  void Finish() const {
    if (!session_ || Failing() || xoff_) return;
    if (!pending_.empty() || !rest_.empty() || !speeds_.empty()) {
      Fail("end", "text or speeds still waiting, not held", "");
    }
  }

  // XOFF holds the next unit (unless a stale XOFF lets it pass).
  bool Gated() const { return xoff_ && !pass_; }
  // The keyer's last word was XOFF: text may wait on it.
  bool Xoff() const { return xoff_; }
  size_t PendingBytes() const {
    size_t n = rest_.size();
    for (const TWireUnit& u : pending_) n += u.bytes.size();
    return n;
  }

 private:
  struct Ask {
    enum Kind { kNone, kText, kSpeed, kStop, kClose, kOpen, kBackspace, kPotRange, kPotQuery,
                kOther };
    Kind kind = kNone;
    uint16_t value = 0;
    Bytes params;
  };
  // The commands a call wrote.
  struct Written {
    int stops = 0;
    int closes = 0;
    int speeds = 0;
    int backspaces = 0;
    int pot_ranges = 0;
    int pot_queries = 0;
    bool open_seen = false;
  };

  bool Failing() const { return hung_up_ || write_error_ != 0; }
  int WriteError() const { return hung_up_ ? EIO : write_error_; }

  [[noreturn]] void Fail(const std::string& rule, const std::string& detail) const {
    Fail(what_, rule, detail);
  }
  [[noreturn]] void Fail(const std::string& what, const std::string& rule,
                         const std::string& detail) const {
    std::string context;
    if (record_ != nullptr) context = test_support::Describe(*record_);
    Mismatch((what + ": " + rule).c_str(), detail, context);
  }

  const TLineCall* Next() {
    return at_ + 1 < record_->size() ? &(*record_)[++at_] : nullptr;
  }

  void Take(const TLineCall& call) {
    if (expect_hold_) {
      expect_hold_ = false;
      if (call.kind != TLineCall::Kind::kPause || call.value != 50) {
        Fail("02 n not followed by its 50 ms pause", "");
      }
      return;  // kept by the loop: the clock is the loop's to move
    }
    if (expect_close_ && call.kind != TLineCall::Kind::kClose) {
      Fail("a failed write not followed by the port's close", "");
    }
    switch (call.kind) {
      case TLineCall::Kind::kWrite:
        if (call.bytes.size() != 1) Fail("a write call of other than one byte", HexBytes(call.bytes));
        return Write(call.bytes[0]);
      case TLineCall::Kind::kRead:
        return Read(call.bytes[0]);
      case TLineCall::Kind::kQuiet:
        if (session_ && ask_.kind != Ask::kPotQuery) Fail("a wait for the keyer's answer", "");
        now_ += std::chrono::milliseconds(call.value);
        return;
      case TLineCall::Kind::kPause:
        if (session_ && ask_.kind != Ask::kPotQuery && ask_.kind != Ask::kBackspace &&
            ask_.kind != Ask::kPotRange) {
          Fail("a pause in the call", std::to_string(call.value) + " ms");
        }
        now_ += std::chrono::milliseconds(call.value);
        return;
      case TLineCall::Kind::kDrain:
        // (The recording line's clock does not move at a drain: the bytes count as in flight.)
        drained_ = true;
        if (after_03_) drained_after_03_ = true;
        return;
      case TLineCall::Kind::kClose:
        return Closed();
      case TLineCall::Kind::kConnect:
        if (ask_.kind != Ask::kOpen) Fail("a connect outside an open", call.text);
        return Open();
      default:
        Fail("a line call outside an open", test_support::Describe({call}));
    }
  }

  void Write(uint8_t byte) {
    const bool drained = std::exchange(drained_, false);
    const bool fails = Failing();
    if (after_00_) {  // the host close
      after_00_ = false;
      if (byte != 0x03) Fail("00 not followed by 03", HexBytes({byte}));
      after_03_ = true;
      return;
    }
    if (!session_) return OutsideSession(byte, drained, fails);
    const Role role = RoleOf(byte, drained);
    if (suspect_) {
      // The rest of a unit went before the line was free: only a command right after it, at the
      // same moment, excuses that.
      if (last_write_ != now_ || role == Role::kUnit) {
        Fail("a text byte written before the line was free", HexBytes({*suspect_}));
      }
      if (role != Role::kRest) suspect_.reset();
    }
    if (fails) expect_close_ = true;  // the write fails; the line is let go at once
    last_write_ = now_;
    if (role == Role::kRest) {
      if (byte != rest_.front()) Fail("a unit broken on the wire", Expected(byte, rest_.front()));
      if (fails) return;
      rest_.erase(rest_.begin());
      if (busy_until_ - now_ >= kByteTime) suspect_ = byte;
      Sent();
      if (rest_.empty()) unit_done_at_ = now_;
      return;
    }
    if (role == Role::kParameter) return Parameter(byte, fails);
    const bool pause_breaker = role == Role::kCommand && (byte == 0x0A || byte == 0x00);
    if (now_ < pause_until_ && !pause_breaker) {
      Fail("a write within the 50 ms after 02 n", HexBytes({byte}));
    }
    if (want_02_ && !(role == Role::kCommand && byte == 0x02)) {
      Fail("1E not followed by 02", HexBytes({byte}));
    }
    if (role == Role::kUnit) return UnitStart(byte, fails);
    switch (byte) {
      case 0x00:
        ++written_.closes;
        after_00_ = true;
        expect_close_ = false;  // the host close is no longer the session's: its failure is not
        told_ += DropPending();
        EndSession();
        return;
      case 0x02:
        if (!want_02_ && step_in_keyer_) Fail("02 n while a 1C may be in effect, without 1E", "");
        want_02_ = false;
        step_in_keyer_ = false;
        if (speeds_.empty()) Fail("02 n unasked", "");
        params_ = {static_cast<uint8_t>(speeds_.front() & 0xFF)};
        param_left_ = 1;
        command_ = 0x02;
        Sent();
        return;
      case 0x1E:
        if (!step_in_keyer_) Fail("1E with no 1C in effect", "");
        want_02_ = true;
        Sent();
        return;
      case 0x0A:
        ++written_.stops;
        if (fails) return;
        xoff_ = false;
        pass_ = false;
        cleared_at_ = now_;
        step_in_keyer_ = false;
        Sent();
        return;
      case 0x15:
        if (pending_.empty() && unit_done_at_ != now_) Fail("15 while no text waits", "");
        if (fails) return;
        asked_.push_back(now_);
        if (!unanswered_15_) unanswered_15_ = now_;
        Sent();
        return;
      case 0x08:
        ++written_.backspaces;
        Sent();
        return;
      case 0x05:
        ++written_.pot_ranges;
        params_ = ask_.params;
        param_left_ = 2;
        command_ = 0x05;
        Sent();
        return;
      case 0x07:
        ++written_.pot_queries;
        Sent();
        return;
      default:
        Fail("a command byte without a rule", HexBytes({byte}));
    }
  }

  // What a byte written in the session is. Text may hold any byte, so a command is known by
  // its place: the parameters of a command, the rest of a unit, the drain before 02 and 1E,
  // the call that asks for 00, 0A, 08, 05 and 07. A 15 is the status request unless the text's
  // next unit is 15 and XOFF does not hold it (the targets never ask for text with 15 in it).
  enum class Role { kRest, kParameter, kCommand, kUnit };
  Role RoleOf(uint8_t byte, bool drained) const {
    if (!rest_.empty()) return Role::kRest;
    if (param_left_ > 0) return Role::kParameter;
    const bool command =
        (byte == 0x00 && (ask_.kind == Ask::kClose || ask_.kind == Ask::kOpen)) ||
        (byte == 0x02 && (drained || want_02_)) || (byte == 0x1E && drained) ||
        (byte == 0x0A && ask_.kind == Ask::kStop) ||
        (byte == 0x15 && (Gated() || pending_.empty() || pending_.front().bytes[0] != 0x15)) ||
        (byte == 0x08 && ask_.kind == Ask::kBackspace) ||
        (byte == 0x05 && ask_.kind == Ask::kPotRange) ||
        (byte == 0x07 && ask_.kind == Ask::kPotQuery);
    return command ? Role::kCommand : Role::kUnit;
  }

  static std::string Expected(uint8_t got, uint8_t want) {
    return HexBytes({got}) + ", the rules want" + HexBytes({want});
  }

  void Parameter(uint8_t byte, bool fails) {
    const uint8_t want = params_[params_.size() - static_cast<size_t>(param_left_)];
    if (byte != want) Fail("a command's parameter", Expected(byte, want));
    if (fails) return;
    --param_left_;
    Sent();
    if (param_left_ > 0 || command_ != 0x02) return;
    speeds_.pop_front();
    ++written_.speeds;
    pause_until_ = now_ + 50ms;
    expect_hold_ = true;
  }

  void UnitStart(uint8_t byte, bool fails) {
    if (Gated()) Fail("a unit begun while the keyer said XOFF", HexBytes({byte}));
    if (pending_.empty()) Fail("a text byte nobody asked for", HexBytes({byte}));
    const TWireUnit& unit = pending_.front();
    if (byte != unit.bytes[0]) {
      Fail("text out of order, changed or dropped", Expected(byte, unit.bytes[0]));
    }
    if (fails) return;  // not on the wire: it waits still, and goes with the line
    if (busy_until_ - now_ >= kByteTime) {
      Fail("a unit begun before the line was free", HexBytes({byte}));
    }
    pass_ = false;
    if (!unit.character) step_in_keyer_ = true;
    rest_.assign(unit.bytes.begin() + 1, unit.bytes.end());
    pending_.pop_front();
    ++units_begun_;
    Sent();
    if (rest_.empty()) unit_done_at_ = now_;
  }

  // A byte went on the wire: the line is busy for its time after the bytes before it.
  void Sent() { busy_until_ = std::max(busy_until_, now_) + kByteTime; }

  void OutsideSession(uint8_t byte, bool drained, bool fails) {
    // Only the speed command of a port that an open left connected without a session.
    if (param_left_ > 0) {
      param_left_ = 0;
      if (byte != params_[0]) Fail("a command's parameter", Expected(byte, params_[0]));
      if (!fails) ++written_.speeds;
      return;
    }
    if (ask_.kind == Ask::kPotQuery && byte == 0x07) {
      ++written_.pot_queries;
      return;
    }
    if (ask_.kind != Ask::kSpeed || byte != 0x02 || !drained) {
      Fail("a write outside the keyer session", HexBytes({byte}));
    }
    params_ = {static_cast<uint8_t>(ask_.value & 0xFF)};
    if (!fails) param_left_ = 1;
  }

  void Read(uint8_t byte) {
    if (!session_) {
      if (ask_.kind != Ask::kPotQuery) Fail("a read outside the keyer session", "");
      if ((byte & 0xC0) == 0x80) pot_reading_ = byte & 0x3F;
      return;
    }
    unanswered_15_.reset();
    if ((byte & 0xC0) == 0x80) {
      if (ask_.kind == Ask::kPotQuery) pot_reading_ = byte & 0x3F;
      return;
    }
    if ((byte & 0xC0) != 0xC0) return;  // an echo
    if ((byte & 0x02) != 0) {           // break-in: the keyer's buffer is empty
      told_ += DropPending();
      xoff_ = false;
      pass_ = false;
      return;
    }
    if (cleared_at_ && now_ < *cleared_at_ + 2 * kByteTime) return;  // left before the 0A
    xoff_ = (byte & 0x01) != 0;
    const auto answered = std::remove_if(asked_.begin(), asked_.end(), [this](auto asked) {
      return now_ >= asked + 2 * kByteTime;
    });
    if (answered != asked_.end()) {
      pass_ = xoff_ && (byte & 0x04) == 0;
      asked_.erase(answered, asked_.end());
    } else if (!xoff_) {
      pass_ = false;
    }
  }

  // The port was closed: after the host close, or because the line was lost.
  void Closed() {
    const bool failing = Failing();
    const int error = WriteError();
    connected_ = false;
    hung_up_ = false;
    if (after_03_) {
      if (!drained_after_03_) Fail("00 03 not drained before the port's close", "");
      after_03_ = false;
      drained_after_03_ = false;
      return;
    }
    expect_close_ = false;
    if (!session_) {
      // An open lets go a port connected to another device; a host close after a lost line
      // still closes the port.
      if (ask_.kind != Ask::kOpen && ask_.kind != Ask::kClose) {
        Fail("a close outside a session", "");
      }
      return;
    }
    loss_ = true;
    const bool silent = unanswered_15_ && now_ >= *unanswered_15_ + 1s;
    loss_code_ = failing ? error : silent ? 1001 : 0;
    silent_loss_allowed_ = silent;
    if (loss_code_ == 0) Fail("the line let go, nothing failed", "");
    told_ += DropPending();
    EndSession();
    lost_ = true;
  }

  size_t DropPending() {
    const size_t characters = static_cast<size_t>(std::count_if(
        pending_.begin(), pending_.end(), [](const TWireUnit& u) { return u.character; }));
    pending_.clear();
    return characters;
  }

  void EndSession() {
    session_ = false;
    rest_.clear();
    speeds_.clear();
    xoff_ = false;
    pass_ = false;
    asked_.clear();
    unanswered_15_.reset();
    want_02_ = false;
    param_left_ = 0;
    suspect_.reset();
  }

  // The start-up exchange, from the connect on.
  void Open() {
    written_.open_seen = true;
    lost_ = false;  // also when the host close before it found the line lost
    ++opens_;
    const TLineRecord& r = *record_;
    const auto call = [&](const TLineCall& want) {
      if (at_ >= r.size() || r[at_] != want) {
        Fail("the open's exchange", "want " + test_support::Describe({want}) + " at entry " +
                                         std::to_string(at_));
      }
      ++at_;
    };
    const std::string device = r[at_].text;
    if (device != device_) Fail("the open connects another device", device);
    if (!connected_) {
      connected_ = true;
      hung_up_ = false;
    }
    ++at_;
    call(test_support::line_call::Configure(1200, 8, 'N', 2, false, false));
    call(test_support::line_call::Dtr(true));
    call(test_support::line_call::Rts(false));
    size_t pauses = 0;
    open_result_ = {};
    // Each returns false when the line failed (and the port was let go).
    const auto write = [&](uint8_t byte) {
      call(test_support::line_call::Write(byte));
      if (!Failing()) return true;
      open_result_.error = WriteError();
      call(test_support::line_call::Close());
      connected_ = false;
      hung_up_ = false;
      return false;
    };
    const auto pause = [&] {
      call(test_support::line_call::Pause(50ms));
      now_ += 50ms;
      if (on_open_pause) on_open_pause(pauses);
      ++pauses;
    };
    const auto collect = [&](uint8_t& last) {
      for (int count = 0; count < 256; ++count) {
        if (at_ < r.size() && r[at_].kind == TLineCall::Kind::kRead) {
          if (r[at_].bytes[0] < 0x80) last = r[at_].bytes[0];
          ++at_;
          continue;
        }
        if (hung_up_) {  // readable, nothing to read
          open_result_.error = EIO;
          call(test_support::line_call::Close());
          connected_ = false;
          hung_up_ = false;
          return false;
        }
        call(test_support::line_call::Quiet(10ms));
        now_ += 10ms;
        return true;
      }
      return true;
    };
    uint8_t reply = 0;
    const auto exchange = [&](uint8_t sync) {
      if (!write(sync) || !write(sync) || !write(sync)) return false;
      pause();
      reply = 0;
      if (!write(0x00) || !write(0x04) || !write(0x14)) return false;
      pause();
      return collect(reply);
    };
    const auto finish = [&] {  // the open's record ends here
      if (at_ != r.size()) Fail("the open's record goes on", "at entry " + std::to_string(at_));
    };
    if (!exchange(0x0D)) return finish();
    if (reply != 0x14) {
      const KeyerClock::time_point recovery = now_;
      for (const uint8_t byte : {0x13, 0x13, 0x13, 0x0A, 0x0B, 0x00, 0x00, 0x03}) {
        if (!write(byte)) return finish();
      }
      call(test_support::line_call::Drain());
      pause();
      uint8_t ignored = 0;
      if (!collect(ignored) || !exchange(0x13)) return finish();
      while (reply != 0x14 && now_ < recovery + 500ms) {
        if (at_ < r.size() && r[at_].kind == TLineCall::Kind::kRead) {
          if (!collect(reply)) return finish();
          continue;
        }
        if (hung_up_) {
          if (!collect(reply)) return finish();
          continue;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(recovery + 500ms - now_);
        call(test_support::line_call::Quiet(left));
        now_ += left;
        break;
      }
    }
    if (reply != 0x14) {
      open_result_.error = 1000;
      return finish();
    }
    if (!write(0x00) || !write(0x02)) return finish();
    pause();
    if (!collect(reply)) return finish();
    open_result_.version = std::to_string(reply);
    // The speed, as outside a session: drain, 02 n, a pause in the call; a failed write is
    // found after the pause.
    call(test_support::line_call::Drain());
    const auto try_write = [&](uint8_t byte) {
      call(test_support::line_call::Write(byte));
      if (Failing()) open_result_.error = WriteError();
      return !Failing();
    };
    const bool sent = try_write(0x02) && try_write(static_cast<uint8_t>(speed_ & 0xFF));
    if (!sent) {
      pause();
      call(test_support::line_call::Close());
      connected_ = false;
      hung_up_ = false;
      open_result_.version.reset();
      return finish();
    }
    pause();
    finish();
    open_result_.active = true;
    session_ = true;
    lost_ = false;
    xoff_ = false;
    pass_ = false;
    cleared_at_.reset();
    asked_.clear();
    unanswered_15_.reset();
    step_in_keyer_ = false;
    pause_until_ = {};
    busy_until_ = now_;
    unit_done_at_.reset();
  }

  void CheckAsk(const TFacadeView& facade) {
    const bool sure = !Failing() && !loss_;
    switch (ask_.kind) {
      case Ask::kText:
        if (quiet_at_begin_ && sure && units_asked_ > 0 && units_begun_ == 0) {
          Fail("text on a quiet line not written in the call", "");
        }
        break;
      case Ask::kSpeed:
        if (session_was_ && sure && !in_pause_at_begin_ && written_.speeds != 1) {
          Fail("a speed command that waits", "");
        }
        break;
      case Ask::kStop:
        if (session_was_ && sure && written_.stops != 1) Fail("an abort not written at once", "");
        break;
      case Ask::kClose:
        if (session_was_ && !loss_ && written_.closes != 1) Fail("no host close", "");
        if (session_) Fail("still in session after a close", "");
        break;
      case Ask::kBackspace:
        if (session_was_ && sure && written_.backspaces != 1) Fail("08 not written", "");
        break;
      case Ask::kPotRange:
        if (session_was_ && sure && written_.pot_ranges != 1) Fail("05 a b not written", "");
        break;
      case Ask::kPotQuery:
        if (facade.pot_speed &&
            *facade.pot_speed != static_cast<uint16_t>(min_speed_ + pot_reading_)) {
          Fail("the pot's speed", std::to_string(*facade.pot_speed) + ", the rules want " +
                                      std::to_string(min_speed_ + pot_reading_));
        }
        break;
      default:
        break;
    }
  }
  void CheckReports(const std::vector<TKeyerReport>& reports, size_t told_by_call) {
    size_t told = told_by_call;
    int losses = 0;
    for (const TKeyerReport& report : reports) {
      told += report.not_keyed;
      if (report.kind == TKeyerReport::Kind::kNotKeyed) {
        if (report.not_keyed == 0) Fail("a report of nothing not keyed", "");
        continue;
      }
      ++losses;
      const int want = report.error_code == 1001 && silent_loss_allowed_ ? 1001 : loss_code_;
      if (report.error_code != want) {
        Fail("the lost line's error", std::to_string(report.error_code) + ", the rules want " +
                                          std::to_string(want));
      }
      const std::string text = want == 1001 ? "WinKeyer not answering" : OsErrorText(want);
      if (report.error_text != text) Fail("the lost line's error text", report.error_text);
    }
    if (losses != (loss_ ? 1 : 0)) Fail("lost-line reports", std::to_string(losses));
    if (told != told_) {
      Fail("characters told as not keyed",
           std::to_string(told) + ", the rules want " + std::to_string(told_));
    }
  }

  void CheckFacade(const TFacadeView& facade) {
    if (written_.open_seen) {
      if (open_result_.active) {
        error_code_ = 0;
        error_desc_ = "OK";
        version_ = *open_result_.version;
      } else if (open_result_.error == 1000) {
        error_code_ = 1000;
        error_desc_ = "WinKeyer USB inicialization failed";
      } else {
        error_code_ = static_cast<uint16_t>(open_result_.error);
        error_desc_ = OsErrorText(open_result_.error);
      }
    }
    if (facade.active != session_) Fail("Active", std::to_string(facade.active));
    if (opens_ > 0 && (facade.error_code != error_code_ || facade.error_desc != error_desc_)) {
      Fail("ErrorCode, ErrorDesc",
           std::to_string(facade.error_code) + " " + facade.error_desc + ", the rules want " +
               std::to_string(error_code_) + " " + error_desc_);
    }
    if (facade.version != version_) Fail("Version", facade.version + ", the rules want " + version_);
    if (facade.speed != speed_) {
      // A line lost within a text: the steps after the loss were not taken.
      const bool taken = loss_ && ask_.kind == Ask::kText &&
                         (facade.speed == speed_before_ ||
                          std::find(speeds_after_.begin(), speeds_after_.end(), facade.speed) !=
                              speeds_after_.end());
      if (!taken) Fail("Speed", std::to_string(facade.speed) + ", the rules want " +
                                    std::to_string(speed_));
      speed_ = facade.speed;
    }
    const bool idle = pending_.empty() && rest_.empty() && speeds_.empty() && !unanswered_15_;
    if (session_ && idle && facade.deadline) Fail("a deadline while nothing waits", "");
  }

  std::string what_;
  const TLineRecord* record_ = nullptr;
  size_t at_ = 0;
  KeyerClock::time_point now_{};

  // The call.
  Ask ask_;
  Written written_;
  size_t told_ = 0;  // characters that must be told as not keyed
  bool loss_ = false;
  int loss_code_ = 0;
  bool silent_loss_allowed_ = false;
  bool in_pause_at_begin_ = false;
  bool quiet_at_begin_ = false;
  bool session_was_ = false;
  size_t units_asked_ = 0;
  size_t units_begun_ = 0;
  uint16_t speed_before_ = 0;
  std::vector<uint16_t> speeds_after_;

  // The line.
  bool connected_ = false;
  bool hung_up_ = false;
  int write_error_ = 0;
  std::string device_;
  bool drained_ = false;
  bool expect_close_ = false;
  KeyerClock::time_point busy_until_{};  // the bytes written so far have left the line
  std::optional<KeyerClock::time_point> last_write_;
  std::optional<uint8_t> suspect_;

  // The session.
  bool session_ = false;
  bool lost_ = false;
  uint16_t speed_;
  uint16_t min_speed_ = 5;
  std::deque<TWireUnit> pending_;  // asked, not begun on the wire
  Bytes rest_;                     // of the unit begun
  std::optional<KeyerClock::time_point> unit_done_at_;
  std::deque<uint16_t> speeds_;  // asked, not written
  bool step_in_keyer_ = false;
  bool want_02_ = false;
  int param_left_ = 0;
  Bytes params_;
  uint8_t command_ = 0;
  bool expect_hold_ = false;
  KeyerClock::time_point pause_until_{};
  bool after_00_ = false;
  bool after_03_ = false;
  bool drained_after_03_ = false;
  bool xoff_ = false;
  bool pass_ = false;
  std::optional<KeyerClock::time_point> cleared_at_;
  std::vector<KeyerClock::time_point> asked_;  // 15s no status has answered yet
  std::optional<KeyerClock::time_point> unanswered_15_;  // the first 15 since a byte was read
  uint8_t pot_reading_ = 0;

  // The open.
  struct TOpenResult {
    bool active = false;
    int error = 0;
    std::optional<std::string> version;
  };
  TOpenResult open_result_;
  int opens_ = 0;
  uint16_t error_code_ = 0;
  std::string error_desc_;
  std::string version_;
};

}  // namespace tonebridge::fuzz
