/*
 * Decides which pot reports count as a turn. Report measures each against taken_: it gives a speed
 * at once, parks a neighbour in held_ for Tick to promote, or drops it. The caller sends the speed
 * it is given, then calls InForce, which keeps it in unlogged_ until Tick hands it back for the
 * log. Deadline follows this state, so it has to be asked again after these calls.
 */
#include "keyer/winkeyer_knob.h"

#include <algorithm>
#include <string>

#include "platform/strict_int.h"

namespace tonebridge {
namespace {

constexpr int kKnobMinWpm = 5;   // the keyer's lowest speed
constexpr int kKnobMaxWpm = 99;  // and its highest
constexpr uint8_t kPotSetup = 0x05;
constexpr uint8_t kPotFullScale = 0xFF;

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::optional<TKnobRange> ParseKnobRange(std::string_view text) {
  const size_t dash = text.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view min_text = Trim(text.substr(0, dash));
  const std::string_view max_text = Trim(text.substr(dash + 1));
  // Plain decimal numbers only: a sign or a base prefix has no place in a range.
  const auto decimal = [](std::string_view digits) {
    return !digits.empty() && digits.size() <= 2 &&
           std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!decimal(min_text) || !decimal(max_text)) return std::nullopt;
  const std::optional<int64_t> min = TryStrToInt(std::string(min_text));
  const std::optional<int64_t> max = TryStrToInt(std::string(max_text));
  // With min below max, the two speed bounds hold for both numbers, so the casts below lose
  // nothing. 5-36 spans 31 and passes; 5-37 spans 32 and fails.
  if (!min || !max || *min < kKnobMinWpm || *max > kKnobMaxWpm || *min >= *max ||
      *max - *min > kMaxKnobRange) {
    return std::nullopt;
  }
  return TKnobRange{static_cast<uint8_t>(*min), static_cast<uint8_t>(*max)};
}

TWinKeyerCommand KnobSetupCommand(const TKnobRange& range) {
  return {kPotSetup, range.min, static_cast<uint8_t>(range.max - range.min), kPotFullScale};
}

uint16_t TWinKeyerKnob::Wpm(uint8_t report) const {
  // For 10-40, 0x94 leaves 20 and gives 30 WPM; 0xBF leaves 63, cut to 30, and gives 40.
  const int steps = std::min<int>(report & 0x3F, range_.max - range_.min);
  return static_cast<uint16_t>(range_.min + steps);
}

uint16_t TWinKeyerKnob::Found(uint8_t report) {
  taken_ = Wpm(report);
  held_.reset();
  return *taken_;
}

std::optional<uint16_t> TWinKeyerKnob::Report(uint8_t report, KeyerClock::time_point now) {
  const uint16_t wpm = Wpm(report);
  last_report_ = now;
  if (taken_ && wpm == *taken_) {
    held_.reset();  // back where it was: noise
    return std::nullopt;
  }
  if (taken_ && (wpm == *taken_ + 1 || wpm + 1 == *taken_)) {
    held_ = wpm;  // a step of one: it counts if it stays
    // A repeat of the same neighbour restarts the wait: reports at 100 ms and 300 ms count at 600
    // ms, not 400.
    held_since_ = now;
    return std::nullopt;
  }
  taken_ = wpm;
  held_.reset();
  return wpm;
}

void TWinKeyerKnob::InForce(uint16_t wpm, KeyerClock::time_point now) {
  unlogged_ = wpm;
  // A held step comes into force after its report, so the later time rules: reported at 100 ms, in
  // force at 400 ms, logged from 700 ms.
  last_report_ = std::max(last_report_, now);
}

TWinKeyerKnob::TDue TWinKeyerKnob::Tick(KeyerClock::time_point now) {
  TDue due;
  if (held_ && now >= held_since_ + kSettle) {
    taken_ = *held_;
    due.speed = *held_;
    held_.reset();
    return due;  // in force once sent; told at the next tick
  }
  if (unlogged_ && !held_ && now >= last_report_ + kSettle) {
    due.settled = *unlogged_;
    unlogged_.reset();
  }
  return due;
}

std::optional<KeyerClock::time_point> TWinKeyerKnob::Deadline() const {
  // Tick logs nothing while a step is held, so the step's time goes first.
  if (held_) return held_since_ + kSettle;
  if (unlogged_) return last_report_ + kSettle;
  return std::nullopt;
}

std::string KnobSpeedLine(uint16_t wpm) {
  return "Speed " + std::to_string(wpm) + " WPM from the knob";
}

}  // namespace tonebridge
