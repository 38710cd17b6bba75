#include "keyer/winkeyer_commands.h"

#include <algorithm>
#include <cstdlib>

namespace tonebridge {
namespace {

constexpr int kSidetoneBase = 4000;  // the keyer's tone is 4000/n Hz, n from 1 to 10
constexpr int kSidetoneDividers = 10;
constexpr int kPttUnitMs = 10;

uint8_t PttUnits(int ms) {
  return static_cast<uint8_t>((std::clamp(ms, 0, 255 * kPttUnitMs) + kPttUnitMs / 2) / kPttUnitMs);
}

}  // namespace

TWinKeyerCommand PinConfigurationCommand(const TWinKeyerPins& pins) {
  return {winkeyer_command::kPinConfig,
          static_cast<uint8_t>((pins.hang & 0x03) << 4 | (pins.key_output & 0x03) << 2 |
                               (pins.sidetone ? 0x02 : 0) | (pins.ptt ? 0x01 : 0))};
}

TWinKeyerCommand SidetoneCommand(int hz) {
  int best = 1;
  for (int n = 2; n <= kSidetoneDividers; ++n) {
    // |hz - 4000/n| < |hz - 4000/best|, multiplied out by n * best: exact, so a tie is a tie.
    if (std::abs(hz * n - kSidetoneBase) * best < std::abs(hz * best - kSidetoneBase) * n) best = n;
  }
  return {winkeyer_command::kSidetone, static_cast<uint8_t>(best)};
}

TWinKeyerCommand WeightCommand(int weight) {
  return {winkeyer_command::kWeight, static_cast<uint8_t>(std::clamp(weight, 10, 90))};
}

TWinKeyerCommand PttLeadTailCommand(int lead_ms, int tail_ms) {
  return {winkeyer_command::kPttLeadTail, PttUnits(lead_ms), PttUnits(tail_ms)};
}

}  // namespace tonebridge
