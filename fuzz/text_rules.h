// The rules of the text on the wire. The units written are the units asked, in order, each once,
// every byte of a unit in turn. Pacing: a text byte is written while the bytes before it have
// less than a byte time left on the line (every write counted, at 11 bits a byte), unless it is
// the rest of a unit that a command follows at once.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

#include "fuzz/rule_failure.h"
#include "fuzz/wire_units.h"
#include "keyer/keyer_time.h"

namespace tonebridge::fuzz {

class TTextRules {
 public:
  // The text asked and not yet written, in bytes.
  size_t PendingBytes() const {
    size_t n = rest_.size();
    for (const TWireUnit& u : pending_) n += u.bytes.size();
    return n;
  }
  // No unit waits, none is begun.
  bool Idle() const { return pending_.empty() && rest_.empty(); }
  // No unit waits to begin.
  bool NoneWaiting() const { return pending_.empty(); }
  // A unit is begun: its rest comes next.
  bool InUnit() const { return !rest_.empty(); }
  // The next unit to begin starts with `byte`.
  bool NextStartsWith(uint8_t byte) const {
    return !pending_.empty() && pending_.front().bytes[0] == byte;
  }
  // A unit ended on the wire at `now`.
  bool UnitDoneAt(KeyerClock::time_point now) const { return unit_done_at_ == now; }
  // The line is free at `now`: the bytes written so far have left it.
  bool FreeAt(KeyerClock::time_point now) const { return busy_until_ <= now; }

  void Queue(TWireUnit unit) { pending_.push_back(std::move(unit)); }
  // Drops the units waiting; gives how many of them were characters.
  size_t DropPending() {
    const size_t characters = static_cast<size_t>(std::count_if(
        pending_.begin(), pending_.end(), [](const TWireUnit& u) { return u.character; }));
    pending_.clear();
    return characters;
  }
  // A session starts at `now`, on a free line.
  void Start(KeyerClock::time_point now) {
    busy_until_ = now;
    unit_done_at_.reset();
  }
  // The session ended: the unit begun is gone with it.
  void End() {
    rest_.clear();
    suspect_.reset();
  }
  // A call begins: what the last one left is its own.
  void BeginCall() { suspect_.reset(); }
  // The call's writes are done: a rest written early has no command after it.
  void EndCall(const TRuleFailure& failure) const {
    if (suspect_)
      failure.Fail("a text byte written before the line was free", HexBytes({*suspect_}));
  }

  // A byte went on the wire at `now`: the line is busy for its time after the bytes before it.
  void Sent(KeyerClock::time_point now) { busy_until_ = std::max(busy_until_, now) + kByteTime; }

  // Any write in the session at `now`, before it is taken: the rest of a unit that went before
  // the line was free is excused only by a command right after it, at the same moment.
  void Written(const TRuleFailure& failure, KeyerClock::time_point now, bool unit, bool rest) {
    if (suspect_) {
      if (last_write_ != now || unit) {
        failure.Fail("a text byte written before the line was free", HexBytes({*suspect_}));
      }
      if (!rest) suspect_.reset();
    }
    last_write_ = now;
  }
  // The next byte of the unit begun; `fails`: the write failed.
  void Rest(const TRuleFailure& failure, uint8_t byte, KeyerClock::time_point now, bool fails) {
    if (byte != rest_.front()) {
      failure.Fail("a unit broken on the wire", Expected(byte, rest_.front()));
    }
    if (fails) return;
    rest_.erase(rest_.begin());
    if (busy_until_ - now >= kByteTime) suspect_ = byte;
    Sent(now);
    if (rest_.empty()) unit_done_at_ = now;
  }
  // The first byte of the next unit, while XOFF does not hold it; gives the unit begun (none
  // when the write failed: the unit waits still, and goes with the line).
  std::optional<TWireUnit> Begin(const TRuleFailure& failure, uint8_t byte,
                                 KeyerClock::time_point now, bool fails) {
    if (pending_.empty()) failure.Fail("a text byte nobody asked for", HexBytes({byte}));
    TWireUnit unit = pending_.front();
    if (byte != unit.bytes[0]) {
      failure.Fail("text out of order, changed or dropped", Expected(byte, unit.bytes[0]));
    }
    if (fails) return std::nullopt;
    if (busy_until_ - now >= kByteTime) {
      failure.Fail("a unit begun before the line was free", HexBytes({byte}));
    }
    rest_.assign(unit.bytes.begin() + 1, unit.bytes.end());
    pending_.pop_front();
    Sent(now);
    if (rest_.empty()) unit_done_at_ = now;
    return unit;
  }

 private:
  std::deque<TWireUnit> pending_;  // asked, not begun on the wire
  Bytes rest_;                     // of the unit begun
  std::optional<KeyerClock::time_point> unit_done_at_;
  KeyerClock::time_point busy_until_{};  // the bytes written so far have left the line
  std::optional<KeyerClock::time_point> last_write_;
  std::optional<uint8_t> suspect_;  // the rest of a unit written before the line was free
};

}  // namespace tonebridge::fuzz
