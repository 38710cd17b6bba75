/*
 * Checks the conversions with tables of texts: accepted ones with their values, refused ones with
 * the exact error text, and ports at and beyond the limits. TryStrToInt and StrToInt both run on
 * the accepted and refused texts, so the two must agree.
 */
#include "platform/strict_int.h"

#include <gtest/gtest.h>

namespace tonebridge {
namespace {

struct Converts {
  const char* text;
  int64_t value;
};

TEST(StrictInt, AcceptsSignsBasesAndLeadingBlanks) {
  // The last two rows set all 64 bits of the magnitude, which wraps to -1. "070000" shows that a
  // leading zero does not select octal.
  const Converts cases[] = {
      {"25", 25},
      {" 25", 25},
      {"\t 25", 25},
      {"+25", 25},
      {"$19", 25},
      {"x19", 25},
      {"X19", 25},
      {"0x19", 25},
      {"0X19", 25},
      {"%11001", 25},
      {"&31", 25},
      {"-1", -1},
      {"-$10", -16},
      {"070000", 70000},
      {"$1F4", 500},
      {"$ffffffffffffffff", -1},
      {"18446744073709551615", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_TRUE(TryStrToInt(c.text).has_value());
    EXPECT_EQ(*TryStrToInt(c.text), c.value);
    EXPECT_EQ(StrToInt(c.text), c.value);
  }
}

TEST(StrictInt, RefusesEverythingElseWithTheQuotedText) {
  // The long number is 2^64, one above the largest magnitude; "%2" and "&8" use the first digit
  // their base lacks.
  const char* cases[] = {"",    " ",   "25 ", "2.5", "25WPM", "0x",  "$",    "+",
                         "-",   "%2",  "&8",  "abc", "+-1",   "1 2", "0x-1", "18446744073709551616",
                         "$1g", "\n1", "1\n"};
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(TryStrToInt(text).has_value());
    try {
      StrToInt(text);
      ADD_FAILURE() << "no error raised";
    } catch (const EConvertError& e) {
      EXPECT_EQ(std::string(e.what()), "\"" + std::string(text) + "\" is an invalid integer");
    }
  }
}

TEST(StrictInt, PortIsRangeChecked) {
  EXPECT_EQ(StrToPort(" 6789"), 6789);
  EXPECT_EQ(StrToPort("0"), 0);
  EXPECT_EQ(StrToPort("$FFFF"), 65535);
  // These convert as integers, so the error must come from the range check.
  for (const char* text : {"70000", "65536", "-1"}) {
    SCOPED_TRACE(text);
    try {
      StrToPort(text);
      ADD_FAILURE() << "no error raised";
    } catch (const EConvertError& e) {
      EXPECT_NE(std::string(e.what()).find("0 to 65535"), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(StrToPort("6789 "), EConvertError);
}

}  // namespace
}  // namespace tonebridge
