// The rules of the keyer's flow control on the wire: XOFF, a stale XOFF, and the status request
// 15 with its answers. No unit begins while the last status read said XOFF; an abort or a
// break-in ends it; a status read less than two byte times after the 0A left was sent before
// it and does not count; a status read two byte times or more after a 15 that says XOFF and not
// busy lets one unit pass. The line counts as silent once a 15 has had no byte from the keyer
// for 1 s.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "fuzz/wire_units.h"
#include "keyer/keyer_time.h"

namespace tonebridge::fuzz {

class TFlowRules {
 public:
  // A new session, or none: no XOFF, no 15 asked.
  void Reset() {
    xoff_ = false;
    pass_ = false;
    cleared_at_.reset();
    asked_.clear();
    unanswered_15_.reset();
  }

  // XOFF holds the next unit (unless a stale XOFF lets it pass).
  bool Gated() const { return xoff_ && !pass_; }
  // The keyer's last word was XOFF.
  bool Xoff() const { return xoff_; }
  // A 15 waits for the keyer's first byte since it went.
  bool Unanswered() const { return unanswered_15_.has_value(); }
  // A 15 has had no byte from the keyer for 1 s.
  bool Silent(KeyerClock::time_point now) const {
    using namespace std::chrono_literals;
    return unanswered_15_ && now >= *unanswered_15_ + 1s;
  }

  // 0A went at `now`: it ends XOFF; a status read within two byte times left before it.
  void Cleared(KeyerClock::time_point now) {
    xoff_ = false;
    pass_ = false;
    cleared_at_ = now;
  }
  // 15 went at `now`.
  void Asked(KeyerClock::time_point now) {
    asked_.push_back(now);
    if (!unanswered_15_) unanswered_15_ = now;
  }
  // A unit began on the wire: a stale XOFF lets one pass.
  void UnitBegun() { pass_ = false; }
  // A byte came from the keyer.
  void Heard() { unanswered_15_.reset(); }
  // A break-in status: the keyer's buffer is empty, XOFF ends.
  void BrokeIn() {
    xoff_ = false;
    pass_ = false;
  }
  // A status byte without break-in, read at `now`.
  void Status(uint8_t byte, KeyerClock::time_point now) {
    if (cleared_at_ && now < *cleared_at_ + 2 * kByteTime) return;  // left before the 0A
    xoff_ = (byte & 0x01) != 0;
    const auto answered = std::remove_if(
        asked_.begin(), asked_.end(), [now](auto asked) { return now >= asked + 2 * kByteTime; });
    if (answered != asked_.end()) {
      pass_ = xoff_ && (byte & 0x04) == 0;
      asked_.erase(answered, asked_.end());
    } else if (!xoff_) {
      pass_ = false;
    }
  }

 private:
  bool xoff_ = false;
  bool pass_ = false;
  std::optional<KeyerClock::time_point> cleared_at_;
  std::vector<KeyerClock::time_point> asked_;            // 15s no status has answered yet
  std::optional<KeyerClock::time_point> unanswered_15_;  // the first 15 since a byte was read
};

}  // namespace tonebridge::fuzz
