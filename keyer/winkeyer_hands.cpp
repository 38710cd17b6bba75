/*
 * Passes each decoded keyer byte to the knob or the echo record and turns their answers into sink
 * calls. Both helpers are optional and rebuilt by Configure, so calls meant for an absent one do
 * nothing. A knob speed, found at once in Take or later in Tick, goes through KnobSpeed; what the
 * echo record finds due goes through Tell. Deadline gives the time at which Tick next has work.
 */
#include "keyer/winkeyer_hands.h"

#include <algorithm>
#include <string>
#include <utility>

namespace tonebridge {
namespace {

constexpr uint8_t kMergeLetters = 0x1B;
constexpr uint8_t kHalfSpace = 0x7C;  // '|': the keyer's half space, which it does not echo

}  // namespace

void TWinKeyerHands::Configure(const TKeyerHands& hands) {
  asked_ = hands;
  knob_.reset();
  if (hands.knob) knob_.emplace(*hands.knob);
  echo_.reset();
  // One record serves both settings. With paddle_echo alone it still takes echoes in Take, but
  // CountsOnAir() is false, so Sent, EndMessage and Dropped leave it untouched.
  if (hands.on_air_log || hands.paddle_echo) echo_.emplace(hands.paddle_echo);
}

void TWinKeyerHands::Sent(const std::vector<uint8_t>& unit) {
  if (!CountsOnAir() || !echo_ || unit.empty()) return;
  std::string letters;
  if (unit[0] == kMergeLetters) {
    letters.assign(unit.begin() + 1, unit.end());  // echoed as the two letters
  } else if (unit[0] != kHalfSpace) {
    letters.assign(1, static_cast<char>(unit[0]));  // the half space is not echoed
  }
  // A half space gets here with empty letters, so the record still hears of a unit that brings no
  // echo; 1B 41 42 gives "AB".
  echo_->Sent(letters);
}

void TWinKeyerHands::EndMessage(size_t waiting) {
  if (CountsOnAir() && echo_) echo_->EndMessage(waiting);
}

bool TWinKeyerHands::Dropped(size_t dropped, KeyerClock::time_point now) {
  if (!CountsOnAir() || !echo_) return false;
  echo_->Dropped(dropped, now);
  return true;
}

uint16_t TWinKeyerHands::KnobFound(uint8_t report) {
  return knob_ ? knob_->Found(report) : 0;
}

void TWinKeyerHands::Take(const TKeyerByte& said, KeyerClock::time_point now) {
  if (said.kind == TKeyerByte::Kind::kPot && knob_) {
    if (const std::optional<uint16_t> wpm = knob_->Report(said.value, now)) KnobSpeed(*wpm, now);
  }
  if (said.kind == TKeyerByte::Kind::kEcho && echo_) Tell(echo_->Echo(said.value, now));
}

void TWinKeyerHands::Tell(const TWinKeyerEcho::TDue& due) {
  for (const std::string& line : due.lines) Log(line);
  if (due.not_keyed > 0) {
    TKeyerReport report;
    report.kind = TKeyerReport::Kind::kNotKeyed;
    report.not_keyed = due.not_keyed;
    Report(std::move(report));
  }
  if (due.all_keyed && sinks_.all_keyed) sinks_.all_keyed();
}

void TWinKeyerHands::SpeedSet() {
  if (knob_) knob_->Overruled();
}

std::optional<KeyerClock::time_point> TWinKeyerHands::Deadline() const {
  std::optional<KeyerClock::time_point> due = knob_ ? knob_->Deadline() : std::nullopt;
  // Tick serves both helpers, so the earlier of two deadlines counts.
  if (const std::optional<KeyerClock::time_point> echo = echo_ ? echo_->Deadline() : std::nullopt) {
    due = due ? std::min(*due, *echo) : *echo;
  }
  return due;
}

void TWinKeyerHands::Tick(KeyerClock::time_point now) {
  if (knob_) {
    const TWinKeyerKnob::TDue due = knob_->Tick(now);
    if (due.speed) KnobSpeed(*due.speed, now);
    if (due.settled) Log(KnobSpeedLine(*due.settled));
  }
  if (echo_) Tell(echo_->Tick(now));
}

// Needs knob_ and a set_speed sink, both used unchecked; Take and Tick test knob_ first. InForce
// starts the wait after which Tick logs the speed.
void TWinKeyerHands::KnobSpeed(uint16_t wpm, KeyerClock::time_point now) {
  // The keyer keys at the knob's speed from the next character on, whatever its firmware does
  // with a turn by itself; the facade's speed follows, so that '+' and '-' step from it.
  sinks_.set_speed(wpm);
  knob_->InForce(wpm, now);
  TKeyerReport report;
  report.kind = TKeyerReport::Kind::kSpeed;
  report.speed = wpm;
  Report(std::move(report));
}

void TWinKeyerHands::Report(TKeyerReport report) {
  if (sinks_.report) sinks_.report(report);
}

void TWinKeyerHands::Log(std::string line) {
  TKeyerReport report;
  report.kind = TKeyerReport::Kind::kLogLine;
  report.log_line = std::move(line);
  Report(std::move(report));
}

}  // namespace tonebridge
