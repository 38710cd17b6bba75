/*
 * Runs messages through InterpretMessage with a recorder in place of the keyer and compares the
 * recorded events with the expected ones. Calls and log lines go into one list, so their order is
 * tested too. SpeedFromText and IsKeyable are checked directly.
 */
#include "server/interpreter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/server/message_cases.h"
#include "tests/server/recording_keyer_commands.h"

namespace tonebridge {
namespace {

using test_support::Events;
using TRecorder = test_support::TRecordingKeyerCommands;

Events Interpret(std::string_view message) {
  TRecorder recorder;
  InterpretMessage(message, recorder,
                   [&](const std::string& line) { recorder.events.push_back("log " + line); });
  return recorder.events;
}

using test_support::Esc;

void CheckAll(const std::vector<test_support::TMessageCase>& cases) {
  test_support::CheckMessages(cases, Interpret);
}

TEST(Interpreter, TextIsHandedOverCharacterByCharacterUpToTheFirstByteOutsideTheSet) {
  // An octal escape takes at most three digits, so "CQ\0334" is C, Q, ESC, '4': an ESC after text
  // ends the text and does not abort. The case with a NUL gives its length, 3, because a plain
  // literal would be cut at the NUL.
  CheckAll({
      {"CQ TEST",
       {"SendText C", "SendText Q", "SendText  ", "SendText T", "SendText E", "SendText S",
        "SendText T", "log Sending ...CQ TEST"}},
      {"cq test\r\n",
       {"SendText c", "SendText q", "SendText  ", "SendText t", "SendText e", "SendText s",
        "SendText t", "log Sending ...cq test"}},
      {"TU;73", {"SendText T", "SendText U", "log Sending ...TU"}},
      {"cq+tu",
       {"SendText c", "SendText q", "SendText +", "SendText t", "SendText u",
        "log Sending ...cq+tu"}},
      {" ", {"SendText  "}},  // a lone space is keyed but not logged
      {"  ", {"SendText  ", "SendText  ", "log Sending ...  "}},
      {"\n", {"log Sending ..."}},
      {"~TEST", {"log Sending ..."}},
      {"\200CQ", {"log Sending ..."}},
      {"CQ\0334", {"SendText C", "SendText Q", "log Sending ...CQ"}},
      {std::string("A\0B", 3), {"SendText A", "log Sending ...A"}},
      {"", {}},
  });
}

TEST(Interpreter, SpeedCommandsLogThenSetTheLow16Bits) {
  // The log shows the signed value and the keyer gets its low 16 bits: "-5" is logged as -5 and
  // set as 65536 - 5 = 65531.
  CheckAll({
      {Esc("225"), {"log Setting speed to 25 WPM", "SetSpeed 25"}},
      {Esc("25"), {"log Setting speed to 5 WPM", "SetSpeed 5"}},
      {Esc("2"), {"log Setting speed to 30 WPM", "SetSpeed 30"}},
      {Esc("2125"), {"log Setting speed to 12 WPM", "SetSpeed 12"}},
      {Esc("225CQ"), {"log Setting speed to 25 WPM", "SetSpeed 25"}},
      {Esc("205"), {"log Setting speed to 5 WPM", "SetSpeed 5"}},
      {Esc("2 7"), {"log Setting speed to 7 WPM", "SetSpeed 7"}},
      {Esc("25 "), {"log Setting speed to 30 WPM", "SetSpeed 30"}},
      {Esc("2x"), {"log Setting speed to 30 WPM", "SetSpeed 30"}},
      {Esc("2$F"), {"log Setting speed to 15 WPM", "SetSpeed 15"}},
      {Esc("2-5"), {"log Setting speed to -5 WPM", "SetSpeed 65531"}},
  });
}

TEST(Interpreter, AbortAndIgnoredEscapes) {
  // An abort is logged after the call, unlike a speed change. Whatever follows the '4' is dropped,
  // even a complete speed command.
  CheckAll({
      {Esc("4"), {"StopSending", "log Sending stopped"}},
      {Esc("4CQ\033225"), {"StopSending", "log Sending stopped"}},
      {Esc(""), {}},
      {Esc("0"), {}},
      {Esc("1"), {}},
      {Esc("3800"), {}},
      {Esc("h"), {}},
      {Esc("\033225"), {}},
  });
}

// The s suffix keeps NULs inside a literal. "7\0"s is cut to "7" and gives 7, while "\0005"s
// starts with the NUL, leaves nothing to convert and gives 30. The prefixes set the base: "$a" is
// hexadecimal 10, "%2" fails as binary and "&8" as octal.
TEST(SpeedFromText, AcceptedFormsAndFailuresGivingThirty) {
  using namespace std::string_literals;
  // "\000" is a NUL; "125" shows that a third byte is never looked at.
  const std::pair<std::string, int32_t> cases[] = {
      {"99", 99},     {"05", 5},  {"00", 0},    {"7", 7},   {"7\0"s, 7}, {"1\0005"s, 1}, {"\t7", 7},
      {" 7", 7},      {"+9", 9},  {"-9", -9},   {"-0", 0},  {"$a", 10},  {"xF", 15},     {"X9", 9},
      {"%1", 1},      {"&7", 7},  {"125", 12},  {"", 30},   {"5 ", 30},  {"5\r", 30},    {"5a", 30},
      {"\0005"s, 30}, {"+", 30},  {"+\0"s, 30}, {"$", 30},  {"0x", 30},  {"0X", 30},     {"  ", 30},
      {"\t", 30},     {"%2", 30}, {"&8", 30},   {"$G", 30}, {"--", 30},  {"a", 30},
  };
  for (const auto& [text, speed] : cases) {
    // PrintToString makes NULs and control characters readable in a failure message.
    EXPECT_EQ(SpeedFromText(text), speed) << testing::PrintToString(text);
  }
}

TEST(IsKeyable, ExactlyTheEightyOneBytes) {
  int keyable = 0;
  // The ranges in IsKeyable add up to 2 + 3 + 19 + 1 + 28 + 1 + 26 + 1 = 81.
  for (int b = 0; b < 256; ++b) keyable += IsKeyable(static_cast<uint8_t>(b)) ? 1 : 0;
  EXPECT_EQ(keyable, 81);
  // These include both ends of each accepted range; the rejected list below holds their printable
  // neighbours.
  for (const char c : std::string(" !#$%()*+,-./09:=?@AZ_az|")) {
    EXPECT_TRUE(IsKeyable(static_cast<uint8_t>(c))) << c;
  }
  for (const char c : std::string("\"&';<>[\\]^`{}~\x7f\t\r\n\x1b")) {
    EXPECT_FALSE(IsKeyable(static_cast<uint8_t>(c))) << static_cast<int>(c);
  }
  // NUL is checked apart because it would end the literal above.
  EXPECT_FALSE(IsKeyable(0x00));
  EXPECT_FALSE(IsKeyable(0x80));
  EXPECT_FALSE(IsKeyable(0xFF));
}

}  // namespace
}  // namespace tonebridge
