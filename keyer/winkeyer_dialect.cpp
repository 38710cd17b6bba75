// The cwdaemon dialect's text and settings as WinKeyer bytes.
#include "keyer/winkeyer_dialect.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>

namespace tonebridge {
namespace {

constexpr uint8_t kMergeLetters = 0x1B;
constexpr uint8_t kShortSpace = '|';

struct TProsign {
  char character;
  char first;
  char second;
};

// cwdaemon's prosign characters, keyed as two letters run together.
constexpr std::array<TProsign, 7> kProsigns = {{
    {'*', 'A', 'R'},
    {'=', 'B', 'T'},
    {'<', 'S', 'K'},
    {'(', 'K', 'N'},
    {'!', 'S', 'N'},
    {'&', 'A', 'S'},
    {'>', 'B', 'K'},
}};

const TProsign* FindProsign(char c) {
  for (const TProsign& prosign : kProsigns) {
    if (prosign.character == c) return &prosign;
  }
  return nullptr;
}

// Characters the WinKeyer keys as they are.
bool IsPlain(uint8_t byte) {
  if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
      (byte >= '0' && byte <= '9')) {
    return true;
  }
  // The ')' is keyed as itself, while '(' is left out because it stands for the prosign KN.
  constexpr std::string_view kPunctuation = " .,?/'\":;@)";
  return kPunctuation.find(static_cast<char>(byte)) != std::string_view::npos;
}

uint8_t Upper(uint8_t byte) {
  return byte >= 'a' && byte <= 'z' ? static_cast<uint8_t>(byte - 'a' + 'A') : byte;
}

}  // namespace

bool IsCwdaemonTextByte(uint8_t byte) {
  // This has to accept the same bytes as the branches of CwdaemonTextUnits, which skips any other
  // byte without a sign.
  return IsPlain(byte) || FindProsign(static_cast<char>(byte)) != nullptr || byte == '+' ||
         byte == '-' || byte == '~';
}

std::vector<TWinKeyerUnit> CwdaemonTextUnits(std::string_view text, uint16_t speed) {
  std::vector<TWinKeyerUnit> units;
  // An int, so that a step below zero is clamped instead of wrapping: from speed 0, '-' gives -2
  // and then 5.
  int stepped = speed;
  bool stepped_any = false;
  for (const char c : text) {
    const auto byte = static_cast<uint8_t>(c);
    if (c == '+' || c == '-') {
      stepped += c == '+' ? kCwdaemonSpeedStep : -kCwdaemonSpeedStep;
      // Clamping at every step means the excess is not remembered: from 59, "+-" gives 60 and then
      // 58, not 59 again.
      stepped = std::clamp(stepped, kCwdaemonMinSpeed, kCwdaemonMaxSpeed);
      units.push_back({{winkeyer_command::kBufferedSpeed, static_cast<uint8_t>(stepped)}, false});
      stepped_any = true;
    } else if (c == '~') {
      units.push_back({{kShortSpace}, false});
    } else if (const TProsign* prosign = FindProsign(c)) {
      // Both letters share one unit, so nothing can come between them, and the pair counts as one
      // keyed character.
      units.push_back({{kMergeLetters, static_cast<uint8_t>(prosign->first),
                        static_cast<uint8_t>(prosign->second)},
                       true});
    } else if (IsPlain(byte)) {
      units.push_back({{Upper(byte)}, true});
    }
  }
  // Needed even when the steps cancel out, since the last buffered speed would otherwise outlast
  // this text.
  if (stepped_any) units.push_back({{winkeyer_command::kCancelSpeed}, false});
  return units;
}

uint8_t WinKeyerWeight(int cwdaemon_weight) {
  const int weight = std::clamp(cwdaemon_weight, -50, 50);
  // The clamp above keeps this within 10..90: -50 gives 10, and 3 gives 52.4, rounded to 52.
  return static_cast<uint8_t>(std::lround(50.0 + 0.8 * weight));
}

}  // namespace tonebridge
