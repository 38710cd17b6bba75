// The WinKeyer's speed knob (its speed pot) under the host: the range it is set up for, and
// what its reports mean. Pure: no line, no clock of its own; the backend hands it the reports
// and the time, and sends the speeds it gives.
//
// The knob covers MIN to MAX WPM; the keyer is told MIN and the range MAX - MIN (at most 31,
// the pot's 32 steps) and reports where the knob stands as 10xxxxxx, xxxxxx = WPM - MIN.
// Keyers differ in what a knob turn does while a host speed is in force (nothing but the
// report; the speed at once; nothing, even after 02 00), so every turn that counts is
// answered with 02 and the knob's speed, which works on all of them. A report 2 WPM or more
// from the speed the knob was last taken at counts at once; one within 1 WPM (the pot's A/D
// noise flips between neighbours) counts only once it has stayed kSettle with no other report.
// The speed it sets is logged once the knob has stood still for kSettle.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "keyer/keyer_time.h"
#include "keyer/winkeyer_commands.h"

namespace tonebridge {

// The knob's range in WPM: 5 <= min < max <= 99 and max - min <= kMaxKnobRange.
struct TKnobRange {
  uint8_t min = 0;
  uint8_t max = 0;
  bool operator==(const TKnobRange&) const = default;
};
inline constexpr int kMaxKnobRange = 31;

// "10-40" (blanks allowed around the numbers); none when it is not such a range.
std::optional<TKnobRange> ParseKnobRange(std::string_view text);

// 05 min range FF: the set-up. The third byte is read as the pot's full scale by a keyer in
// WK1 mode, where FF is full; others ignore it.
TWinKeyerCommand KnobSetupCommand(const TKnobRange& range);

class TWinKeyerKnob {
 public:
  // A knob that stands still this long has settled.
  static constexpr std::chrono::milliseconds kSettle{300};

  explicit TWinKeyerKnob(TKnobRange range) : range_(range) {}

  const TKnobRange& Range() const { return range_; }
  // The keyer's answer to the pot query 07 at the open: where the knob stands now. It sets no
  // speed (the start speed rules until the knob is turned). Gives the knob's speed.
  uint16_t Found(uint8_t report);
  // A report 10xxxxxx at `now`: the speed to send now when it counts as a turn.
  std::optional<uint16_t> Report(uint8_t report, KeyerClock::time_point now);
  // A speed from the knob is in force from `now`: it is logged once the knob has settled.
  void InForce(uint16_t wpm, KeyerClock::time_point now);
  // Another speed was set (the logger's): the knob's speed is not in force, nor logged.
  void Overruled() { unlogged_.reset(); }

  // Timed work at `now`: a report within 1 WPM that has stayed counts (the speed to send), and
  // the speed in force that has settled is told (to be logged).
  struct TDue {
    std::optional<uint16_t> speed;
    std::optional<uint16_t> settled;
  };
  TDue Tick(KeyerClock::time_point now);
  std::optional<KeyerClock::time_point> Deadline() const;

 private:
  // MIN plus the report's low bits, held within the range (a keyer may not mask them).
  uint16_t Wpm(uint8_t report) const;

  TKnobRange range_;
  std::optional<uint16_t> taken_;  // the knob's speed as last taken (or found at the open)
  std::optional<uint16_t> held_;   // a report within 1 WPM of it, waiting to stay
  KeyerClock::time_point held_since_{};
  std::optional<uint16_t> unlogged_;  // the knob's speed in force, not logged yet
  KeyerClock::time_point last_report_{};
};

// "Speed 27 WPM from the knob".
std::string KnobSpeedLine(uint16_t wpm);

}  // namespace tonebridge
