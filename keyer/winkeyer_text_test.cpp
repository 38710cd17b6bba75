/*
 * Runs texts through the keyer backend against a simulated WinKeyer and compares the bytes that
 * arrive, the trace lines on standard output and the speed left behind. The tests share one helper
 * that sends a text, then a clear-buffer command as an end marker, and returns what came before
 * it. The last test opens the keyer again to show that a stepped speed outlives the text.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "tests/keyer/winkeyer_test_fixture.h"

namespace tonebridge {
namespace {

using namespace std::chrono_literals;

class WinKeyerTextTest : public SimulatedKeyerTest {
 protected:
  void SetUp() override {
    SimulatedKeyerTest::SetUp();
    // A fatal failure inside a called function only returns from that function, so the macro is
    // needed to stop the set-up here.
    ASSERT_NO_FATAL_FAILURE(OpenPastTheExchange());
  }

  // Sends `text` with tracing on and gives the trace lines; `sent` gets exactly the bytes the
  // text produced (a clear-buffer command afterwards marks where they end).
  std::vector<std::string> Send(const std::string& text, Bytes& sent) {
    sim_.Clear();
    keyer_.DebugMode = true;
    ::testing::internal::CaptureStdout();
    keyer_.SendText(text);
    // The waiting text has to go out before StopSending, or the marker would not stand behind all
    // of it.
    SendWaitingText();
    const std::string trace = ::testing::internal::GetCapturedStdout();
    keyer_.DebugMode = false;
    keyer_.StopSending();
    EXPECT_TRUE(sim_.WaitFor({0x0A}, 3s));
    sent = sim_.Received();
    // The marker is taken off only when it is the last byte; a text containing 0x0A itself would
    // end the wait too early.
    if (!sent.empty() && sent.back() == 0x0A) sent.pop_back();
    return SplitLines(trace);
  }
};

TEST_F(WinKeyerTextTest, CharactersAndMergedPairs) {
  struct Case {
    std::string text;
    Bytes bytes;
  };
  const Case cases[] = {
      {"", {}},
      {"cq", {0x43, 0x51}},
      {"\xE9", {0xE9}},
      {"\x08k", {0x08, 0x4B}},  // a control byte goes out as it is, unfiltered
      {"*,09 ", {0x2A, 0x2C, 0x30, 0x39, 0x20}},
      {"(", {0x1B, 0x4B, 0x4E}},
      {")", {0x1B, 0x4B, 0x4B}},
      {".", {0x1B, 0x5A, 0x4D}},
      {"/", {0x1B, 0x44, 0x4E}},
      {":", {0x1B, 0x4B, 0x4E}},
      {";", {0x1B, 0x41, 0x41}},
      {"<", {0x1B, 0x41, 0x52}},
      {"=", {0x1B, 0x42, 0x54}},
      {">", {0x1B, 0x53, 0x4B}},
      {"?", {0x1B, 0x55, 0x44}},
      {"@", {0x1B, 0x41, 0x43}},
  };
  for (const Case& c : cases) {
    Bytes sent;
    const std::vector<std::string> trace = Send(c.text, sent);
    EXPECT_EQ(sent, c.bytes) << "text '" << c.text << "'";
    const std::string line = "Sending text: " + UpperAscii(c.text);
    // One trace line per character, not per byte, and each holds the whole text: "(" gives three
    // bytes but one line, "cq" two equal lines, "" none.
    EXPECT_EQ(trace, std::vector<std::string>(c.text.size(), line)) << "text '" << c.text << "'";
  }
  EXPECT_EQ(keyer_.Speed, 0) << "plain text leaves the speed alone";
}

TEST_F(WinKeyerTextTest, SpeedStepsAreBufferedLastingAndWrap) {
  struct Case {
    uint16_t speed_before;
    std::string text;
    Bytes bytes;
    uint16_t speed_after;
    size_t trace_lines;
  };
  // The byte is the low eight bits of the new speed: 253 + 5 = 258 goes out as 0x02, and 3 - 5
  // wraps to 65534, sent as 0xFE.
  const Case cases[] = {
      {25, "+", {0x1C, 0x1E}, 30, 0},
      {3, "-", {0x1C, 0xFE}, 65534, 0},
      {253, "+", {0x1C, 0x02}, 258, 0},
      {65533, "+", {0x1C, 0x02}, 2, 0},
      {25, "a+b", {0x41, 0x1C, 0x1E, 0x42}, 30, 2},
      {30, "--", {0x1C, 0x19, 0x1C, 0x14}, 20, 0},
  };
  for (const Case& c : cases) {
    keyer_.Speed = c.speed_before;
    Bytes sent;
    const std::vector<std::string> trace = Send(c.text, sent);
    EXPECT_EQ(sent, c.bytes) << c.text << " from " << c.speed_before;
    EXPECT_EQ(keyer_.Speed, c.speed_after) << c.text << " from " << c.speed_before;
    EXPECT_EQ(keyer_.GetSpeed(), c.speed_after);
    // Steps leave no trace line, so the fixed text serves the one row that expects any.
    EXPECT_EQ(trace, std::vector<std::string>(c.trace_lines, "Sending text: A+B"));
  }
}

TEST_F(WinKeyerTextTest, SteppedSpeedIsWhatTheNextOpenSends) {
  keyer_.Speed = 20;
  Bytes sent;
  Send("+", sent);
  sim_.Clear();
  keyer_.Open();
  ASSERT_TRUE(keyer_.Active);
  // The keyer is still open from the set-up, so opening it again first sends the host close, 00
  // 03.
  Bytes expected = {0x00, 0x03};
  const Bytes open = OpenBytes(25);
  expected.insert(expected.end(), open.begin(), open.end());
  EXPECT_EQ(ReceivedAtLeast(expected.size()), expected);
}

}  // namespace
}  // namespace tonebridge
