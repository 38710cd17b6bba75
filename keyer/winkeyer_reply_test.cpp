/*
 * Runs a table of bytes through DecodeKeyerByte and compares every field, so that one which should
 * have kept its default is checked too.
 */
#include "keyer/winkeyer_reply.h"

#include <gtest/gtest.h>

namespace tonebridge {
namespace {

using Kind = TKeyerByte::Kind;

TEST(KeyerByteTest, StatusPotAndEcho) {
  struct Case {
    uint8_t byte;
    Kind kind;
    bool xoff, break_in, busy, waiting;
    uint8_t value;
  };
  // 0xD5 is 1101 0101: bits 4, 2 and 0 give waiting, busy and xoff. 0x80 and 0xBF are the ends of
  // the pot range, 0 and 63.
  const Case cases[] = {
      {0xC0, Kind::kStatus, false, false, false, false, 0},
      {0xC1, Kind::kStatus, true, false, false, false, 0},
      {0xC2, Kind::kStatus, false, true, false, false, 0},
      {0xC4, Kind::kStatus, false, false, true, false, 0},
      {0xD5, Kind::kStatus, true, false, true, true, 0},
      {0xC9, Kind::kStatus, true, false, false, false, 0},  // bit 3: key down
      {0x80, Kind::kPot, false, false, false, false, 0},
      {0xBF, Kind::kPot, false, false, false, false, 63},
      {0x41, Kind::kEcho, false, false, false, false, 'A'},
      {0x00, Kind::kEcho, false, false, false, false, 0},
  };
  for (const Case& c : cases) {
    const TKeyerByte got = DecodeKeyerByte(c.byte);
    // The cast prints the byte as a number; a uint8_t would be streamed as a character.
    EXPECT_EQ(got.kind, c.kind) << int(c.byte);
    EXPECT_EQ(got.xoff, c.xoff) << int(c.byte);
    EXPECT_EQ(got.break_in, c.break_in) << int(c.byte);
    EXPECT_EQ(got.busy, c.busy) << int(c.byte);
    EXPECT_EQ(got.waiting, c.waiting) << int(c.byte);
    EXPECT_EQ(got.value, c.value) << int(c.byte);
  }
}

}  // namespace
}  // namespace tonebridge
