// The text's units and the cwdaemon dialect's settings as WinKeyer bytes.
#include "keyer/winkeyer_units.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>

#include "keyer/keyed_text.h"

namespace tonebridge {
namespace {

constexpr uint8_t kMergeLetters = 0x1B;
constexpr uint8_t kShortSpace = '|';

// A prosign the keyer sends as two letters run together, and the character that stands for it
// in a Tonebridge text and in a cwdaemon text (0: none).
struct TProsign {
  char first;
  char second;
  char tonebridge;
  char cwdaemon;
};

// FindProsign takes the first match, so a character may stand only once in a column; a second row
// with it would never be reached. KN has two rows because a Tonebridge text writes it both as '('
// and as ':'.
constexpr std::array<TProsign, 14> kProsigns = {{
    {'A', 'R', '<', '*'},
    {'B', 'T', '=', '='},
    {'S', 'K', '>', '<'},
    {'K', 'N', '(', '('},
    {'K', 'N', ':', 0},
    {'K', 'K', ')', 0},
    {'Z', 'M', '.', 0},
    {'D', 'N', '/', 0},
    {'A', 'A', ';', 0},
    {'U', 'D', '?', 0},
    {'A', 'C', '@', 0},
    {'S', 'N', 0, '!'},
    {'A', 'S', 0, '&'},
    {'B', 'K', 0, '>'},
}};

// The prosign that `c` stands for in the text whose column `dialect` is; none for 0.
const TProsign* FindProsign(char c, char TProsign::*dialect) {
  // Zero marks an empty column. Without this check a NUL in a cwdaemon text would match the ':'
  // row and be keyed as KN.
  if (c == 0) return nullptr;
  for (const TProsign& prosign : kProsigns) {
    if (prosign.*dialect == c) return &prosign;
  }
  return nullptr;
}

// The three bytes stay in one unit, because the keyer takes the two letters after 1B as its
// arguments; the unit counts as one character.
TWinKeyerUnit MergedUnit(const TProsign& prosign) {
  return {
      {kMergeLetters, static_cast<uint8_t>(prosign.first), static_cast<uint8_t>(prosign.second)},
      true};
}

// Characters the WinKeyer keys as they are.
bool IsPlain(uint8_t byte) {
  if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
      (byte >= '0' && byte <= '9')) {
    return true;
  }
  // None of these is also a cwdaemon prosign character, so it does not matter which of the two is
  // looked up first.
  constexpr std::string_view kPunctuation = " .,?/'\":;@)";
  return kPunctuation.find(static_cast<char>(byte)) != std::string_view::npos;
}

uint8_t Upper(uint8_t byte) {
  return byte >= 'a' && byte <= 'z' ? static_cast<uint8_t>(byte - 'a' + 'A') : byte;
}

}  // namespace

TTonebridgeUnit TonebridgeTextUnit(char c, uint16_t speed) {
  if (c == '+' || c == '-') {
    // The sum is made in int and cut to 16 bits by the cast: 2 - 5 = -3 becomes 65533, and the
    // byte sent is 0xFD.
    const auto stepped = static_cast<uint16_t>(c == '+' ? speed + kSpeedStep : speed - kSpeedStep);
    // Nothing is stored here: the caller must keep the returned speed and pass it with the next
    // character, or successive steps would not add up.
    return {{{winkeyer_command::kBufferedSpeed, static_cast<uint8_t>(stepped & 0xFF)}, false},
            stepped};
  }
  if (const TProsign* prosign = FindProsign(c, &TProsign::tonebridge)) {
    return {MergedUnit(*prosign), std::nullopt};
  }
  return {{{static_cast<uint8_t>(c)}, true}, std::nullopt};
}

// Accepts the same bytes that CwdaemonTextUnits has a branch for; a character added to one must be
// added to the other.
bool IsCwdaemonTextByte(uint8_t byte) {
  return IsPlain(byte) || FindProsign(static_cast<char>(byte), &TProsign::cwdaemon) != nullptr ||
         byte == '+' || byte == '-' || byte == '~';
}

std::vector<TWinKeyerUnit> CwdaemonTextUnits(std::string_view text, uint16_t speed) {
  std::vector<TWinKeyerUnit> units;
  // An int, so that a step below zero reaches the clamp instead of wrapping.
  int stepped = speed;
  bool stepped_any = false;
  for (const char c : text) {
    const auto byte = static_cast<uint8_t>(c);
    if (c == '+' || c == '-') {
      stepped += c == '+' ? kCwdaemonSpeedStep : -kCwdaemonSpeedStep;
      // Clamped at every step, so steps beyond a bound are not remembered: from 59, "++-" gives
      // 60, 60, 58. The result always fits the one byte sent.
      stepped = std::clamp(stepped, kCwdaemonMinSpeed, kCwdaemonMaxSpeed);
      units.push_back({{winkeyer_command::kBufferedSpeed, static_cast<uint8_t>(stepped)}, false});
      stepped_any = true;
    } else if (c == '~') {
      units.push_back({{kShortSpace}, false});
    } else if (const TProsign* prosign = FindProsign(c, &TProsign::cwdaemon)) {
      units.push_back(MergedUnit(*prosign));
    } else if (IsPlain(byte)) {
      units.push_back({{Upper(byte)}, true});
    }
  }
  // One cancel ends the text however many steps it had: "a+b" from 20 gives 41, 1C 16, 42, 1E.
  if (stepped_any) units.push_back({{winkeyer_command::kCancelSpeed}, false});
  return units;
}

uint8_t WinKeyerWeight(int cwdaemon_weight) {
  // Clamping first keeps the result within 10..90, so the cast loses nothing; a weighting of 7
  // gives 55.6, rounded to 56.
  const int weight = std::clamp(cwdaemon_weight, -50, 50);
  return static_cast<uint8_t>(std::lround(50.0 + 0.8 * weight));
}

}  // namespace tonebridge
