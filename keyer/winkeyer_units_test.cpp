#include "keyer/winkeyer_units.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tonebridge {
namespace {

using Bytes = std::vector<uint8_t>;

// The prosigns both texts share come from one table: a character that stands for a prosign in
// one text and for another (or none) in the other gives each text its own.
TEST(WinKeyerUnits, EachTextMergesItsOwnPunctuation) {
  struct Case {
    char c;
    Bytes tonebridge;  // the unit of a Tonebridge text
    Bytes cwdaemon;    // the unit of a cwdaemon text
  };
  const std::vector<Case> cases = {
      {'(', {0x1B, 'K', 'N'}, {0x1B, 'K', 'N'}},
      {'=', {0x1B, 'B', 'T'}, {0x1B, 'B', 'T'}},
      {'<', {0x1B, 'A', 'R'}, {0x1B, 'S', 'K'}},
      {'>', {0x1B, 'S', 'K'}, {0x1B, 'B', 'K'}},
      {':', {0x1B, 'K', 'N'}, {':'}},
      {')', {0x1B, 'K', 'K'}, {')'}},
      {'.', {0x1B, 'Z', 'M'}, {'.'}},
      {'?', {0x1B, 'U', 'D'}, {'?'}},
      {'*', {'*'}, {0x1B, 'A', 'R'}},
      {'!', {'!'}, {0x1B, 'S', 'N'}},
      {'&', {'&'}, {0x1B, 'A', 'S'}},
      {'K', {'K'}, {'K'}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(1, c.c));
    const TTonebridgeUnit tonebridge = TonebridgeTextUnit(c.c, 20);
    EXPECT_EQ(tonebridge.unit, (TWinKeyerUnit{c.tonebridge, true}));
    EXPECT_FALSE(tonebridge.speed);
    EXPECT_EQ(CwdaemonTextUnits(std::string(1, c.c), 20),
              (std::vector<TWinKeyerUnit>{{c.cwdaemon, true}}));
  }
}

// A Tonebridge text's '+' and '-' are buffered speeds 5 WPM apart that last; the speed wraps in
// 16 bits, and the byte is its low eight bits.
TEST(WinKeyerUnits, TonebridgeSpeedSteps) {
  struct Case {
    char c;
    uint16_t speed;
    uint16_t stepped;
  };
  for (const Case& c : std::vector<Case>{{'+', 20, 25}, {'-', 20, 15}, {'-', 2, 65533}}) {
    SCOPED_TRACE(std::string(1, c.c) + std::to_string(c.speed));
    const TTonebridgeUnit step = TonebridgeTextUnit(c.c, c.speed);
    EXPECT_EQ(step.unit, (TWinKeyerUnit{{0x1C, static_cast<uint8_t>(c.stepped & 0xFF)}, false}));
    EXPECT_EQ(step.speed, std::optional<uint16_t>(c.stepped));
  }
}

}  // namespace
}  // namespace tonebridge
