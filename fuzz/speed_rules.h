// The rules of the speed on the wire. 02 n goes after a drain (and 1E), the 1E there iff a 1C
// went since the last 0A, 1E or open; then 50 ms (kept by the loop) in which only 0A or 00 03 is
// written. Of the speeds that wait for a pause only the last asked goes: none waits behind
// another.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>

#include "fuzz/rule_failure.h"
#include "fuzz/wire_units.h"
#include "keyer/keyer_time.h"
#include "tests/keyer/recording_serial_line.h"

namespace tonebridge::fuzz {

class TSpeedRules {
 public:
  // A session starts: no buffered speed in the keyer, no pause.
  void Start() {
    step_in_keyer_ = false;
    pause_until_ = {};
  }
  // The session ended: no speed waits.
  void End() {
    speeds_.clear();
    want_02_ = false;
  }
  // A call begins.
  void BeginCall() { expect_hold_ = false; }
  // The call's record is taken: a 02 n has had its pause.
  void EndCall(const TRuleFailure& failure) const {
    if (expect_hold_) failure.Fail("02 n without the pause after it", "");
  }

  // A speed asked in a session: it waits alone.
  void Ask(uint16_t speed) {
    speeds_.clear();
    speeds_.push_back(speed);
  }
  // An abort: of the speeds waiting only the last is kept.
  void Stop() {
    if (speeds_.size() > 1) speeds_.erase(speeds_.begin(), speeds_.end() - 1);
  }
  bool Waiting() const { return !speeds_.empty(); }
  // Within the 50 ms after 02 n at `now`.
  bool Paused(KeyerClock::time_point now) const { return now < pause_until_; }

  // The line call right after 02 n and its parameter must be its 50 ms pause; true when `call`
  // was that call.
  bool TakeHold(const TRuleFailure& failure, const test_support::TLineCall& call) {
    if (!expect_hold_) return false;
    expect_hold_ = false;
    if (call.kind != test_support::TLineCall::Kind::kPause || call.value != 50) {
      failure.Fail("02 n not followed by its 50 ms pause", "");
    }
    return true;  // kept by the loop: the clock is the loop's to move
  }
  // Any write in the session at `now` other than a parameter or a unit's rest; `command`: the
  // byte is a command.
  void CheckWrite(const TRuleFailure& failure, uint8_t byte, KeyerClock::time_point now,
                  bool command) const {
    const bool pause_breaker = command && (byte == 0x0A || byte == 0x00);
    if (now < pause_until_ && !pause_breaker) {
      failure.Fail("a write within the 50 ms after 02 n", HexBytes({byte}));
    }
    if (want_02_ && !(command && byte == 0x02)) {
      failure.Fail("1E not followed by 02", HexBytes({byte}));
    }
  }
  // 02 went; gives the speed byte that must follow.
  uint8_t Command02(const TRuleFailure& failure) {
    if (!want_02_ && step_in_keyer_) {
      failure.Fail("02 n while a 1C may be in effect, without 1E", "");
    }
    want_02_ = false;
    step_in_keyer_ = false;
    if (speeds_.empty()) failure.Fail("02 n unasked", "");
    return static_cast<uint8_t>(speeds_.front() & 0xFF);
  }
  // 02 n went whole at `now`: the pause begins.
  void Written02(KeyerClock::time_point now) {
    using namespace std::chrono_literals;
    speeds_.pop_front();
    pause_until_ = now + 50ms;
    expect_hold_ = true;
  }
  // 1E went: 02 must follow.
  bool Want02() const { return want_02_; }
  void Command1E(const TRuleFailure& failure) {
    if (!step_in_keyer_) failure.Fail("1E with no 1C in effect", "");
    want_02_ = true;
  }
  // 0A went: it ends a buffered speed.
  void Cleared() { step_in_keyer_ = false; }
  // A buffered speed 1C began on the wire.
  void StepBegun() { step_in_keyer_ = true; }

 private:
  std::deque<uint16_t> speeds_;  // asked, not written
  bool step_in_keyer_ = false;
  bool want_02_ = false;
  bool expect_hold_ = false;
  KeyerClock::time_point pause_until_{};
};

}  // namespace tonebridge::fuzz
