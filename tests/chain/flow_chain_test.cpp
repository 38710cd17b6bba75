// From messages to a keyer like the real one (the simulated WinKeyer's realistic mode: bytes off
// the line at 1200 baud, a 128-byte buffer keyed with Morse timing, XOFF above two thirds, text
// that does not fit lost): a long macro is keyed whole and in order without the buffer ever
// overflowing, where the same bytes written straight to the line lose text; an abort, a break-in
// and a speed change in the middle of waiting text.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "keyer/keyed_text.h"
#include "server/command_server.h"
#include "server/facade_keyer.h"
#include "tests/keyer/keyer_text.h"
#include "tests/keyer/winkeyer_test_fixture.h"

namespace tonebridge {
namespace {

using namespace std::chrono_literals;

// 40 WPM, 25 times faster than real time: about 11 ms a character, about as fast as the line
// brings them (9.2 ms a byte).
WinKeyerSimOptions RealisticKeyer() {
  WinKeyerSimOptions options;
  options.realistic = true;
  options.wpm = 40;
  options.time_scale = 0.04;
  return options;
}

// A contest macro of `length` characters, prosigns and a speed step in it.
std::string Macro(size_t length) {
  const std::string pattern = "cq test de n0call n0call test k? 5nn 14/ ";
  std::string text;
  while (text.size() < length) text += pattern;
  text.resize(length);
  return text;
}

// What the keyer keys of `text`: upper case, a prosign as its two letters.
std::string KeyedForm(const std::string& text) {
  std::string keyed;
  for (const char c : UpperAscii(text)) {
    if (c == '?') {
      keyed += "UD";
    } else if (c == '/') {
      keyed += "DN";
    } else if (c != '+' && c != '-') {
      keyed += c;
    }
  }
  return keyed;
}

class FlowChainTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim_.Ok()) << sim_.Error();
    keyer_.Device = sim_.SlavePath();
    keyer_.SetSpeed(40);
    keyer_.Open();
    ASSERT_TRUE(keyer_.Active) << keyer_.ErrorCode << " " << keyer_.ErrorDesc;
    keyer_.OnReport = [this](const TKeyerReport& report) {
      log_.push_back(report.kind == TKeyerReport::Kind::kNotKeyed ? NotKeyedLine(report.not_keyed)
                                                                  : report.error_text);
    };
  }

  WinKeyerSim sim_{RealisticKeyer()};
  std::vector<std::string> log_;  // before the keyer: it reports here as it closes
  TCWKeying keyer_{std::make_unique<TSerialPort>(), SimulatorTime(sim_)};
  TCommandServer server_{std::make_unique<TFacadeKeyer>(keyer_),
                         [this](const std::string& line) { log_.push_back(line); }};
};

TEST_F(FlowChainTest, LongMacroIsKeyedWholeAndInOrderWithoutOverflow) {
  const std::string macro = Macro(2000);
  server_.Interpret(macro);
  EXPECT_EQ(log_, std::vector<std::string>{"Sending ..." + macro}) << "nothing refused";
  const std::string expected = KeyedForm(macro);
  // The keyer stops keying for a while in the middle (as it does for a long wait or a tune):
  // its buffer fills, it says XOFF, and the text must wait, through the status requests of a
  // long XOFF, until it clears.
  ASSERT_TRUE(test_support::RunKeyerUntil(
      keyer_, [&] { return sim_.KeyedText().size() >= 200; }, 60s));
  sim_.HoldKeying(true);
  ASSERT_TRUE(test_support::RunKeyerUntil(
      keyer_, [&] { return (sim_.Status() & kWinKeyerXoff) != 0; }, 10s));
  test_support::RunKeyerUntil(
      keyer_, [] { return false; }, 2500ms);
  EXPECT_TRUE(keyer_.Deadline().has_value()) << "text waits in Tonebridge";
  sim_.HoldKeying(false);
  ASSERT_TRUE(test_support::RunKeyerUntil(
      keyer_, [&] { return sim_.KeyedText().size() >= expected.size(); }, 120s))
      << sim_.KeyedText().size() << " of " << expected.size() << " keyed";
  EXPECT_EQ(sim_.KeyedText(), expected);
  EXPECT_EQ(sim_.LostBytes(), 0u);
  EXPECT_GT(sim_.MaxBufferFill(), 128u * 2 / 3) << "the keyer said XOFF, and it was heeded";
}

TEST(FlowChainWithoutFlowControl, SameBytesWrittenStraightToTheLineLoseText) {
  // A host that writes the whole macro at once, as Tonebridge did before it listened to the
  // keyer: the bytes wait in the line's queue, the keyer takes them at 1200 baud, and once its
  // buffer is full it loses them.
  WinKeyerSim sim(RealisticKeyer());
  ASSERT_TRUE(sim.Ok()) << sim.Error();
  const int fd = ::open(sim.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  termios raw{};
  ::tcgetattr(fd, &raw);
  ::cfmakeraw(&raw);
  ::tcsetattr(fd, TCSANOW, &raw);
  std::string bytes = {0x00, 0x02, 0x02, 40};  // host open, 40 WPM
  for (const char c : KeyedForm(Macro(2000))) bytes += c;
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  EXPECT_TRUE(sim.WaitForLost(1, 60s)) << "the simulated keyer shows the loss";
  ::close(fd);
}

TEST_F(FlowChainTest, AbortInWaitingTextGoesAtOnceAndNothingMoreIsKeyed) {
  server_.Interpret(Macro(2000));
  ASSERT_TRUE(test_support::RunKeyerUntil(
      keyer_, [&] { return sim_.KeyedText().size() >= 40; }, 30s));
  server_.Interpret(
      "\x1b"
      "4");
  EXPECT_EQ(keyer_.Deadline(), std::nullopt) << "nothing waits in Tonebridge after the abort";
  ASSERT_TRUE(sim_.WaitFor({0x0A}, 5s));
  ASSERT_TRUE(sim_.WaitForIdle(5s));
  const std::vector<uint8_t> received = sim_.Received();
  EXPECT_EQ(received.back(), 0x0A) << "the clear-buffer command is the last byte";
  const std::string keyed = sim_.KeyedText();
  test_support::RunKeyerUntil(
      keyer_, [] { return false; }, 300ms);
  EXPECT_EQ(sim_.KeyedText(), keyed) << "nothing more is keyed";
  EXPECT_EQ(KeyedForm(Macro(2000)).rfind(keyed, 0), 0u) << "what was keyed is the macro's start";
}

TEST_F(FlowChainTest, BreakInDropsTheWaitingText) {
  server_.Interpret(Macro(600));
  ASSERT_TRUE(test_support::RunKeyerUntil(
      keyer_, [&] { return sim_.KeyedText().size() >= 20; }, 30s));
  log_.clear();
  sim_.BreakIn(50ms);
  ASSERT_TRUE(test_support::RunKeyerUntil(
      keyer_, [&] { return !keyer_.Deadline(); }, 5s))
      << "the waiting text was dropped";
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_EQ(log_[0].rfind("Not keyed: ", 0), 0u) << log_[0];
  ASSERT_TRUE(sim_.WaitForIdle(5s));
  const std::string keyed = sim_.KeyedText();
  test_support::RunKeyerUntil(
      keyer_, [] { return false; }, 300ms);
  EXPECT_EQ(sim_.KeyedText(), keyed) << "the macro does not resume after the paddles";
  EXPECT_LT(keyed.size(), KeyedForm(Macro(600)).size());
}

TEST_F(FlowChainTest, SpeedChangeInWaitingTextGoesAheadAndTheTextStaysWhole) {
  const std::string macro = Macro(300);
  server_.Interpret(macro);
  ASSERT_TRUE(test_support::RunKeyerUntil(
      keyer_, [&] { return sim_.KeyedText().size() >= 10; }, 30s));
  server_.Interpret(
      "\x1b"
      "230");
  ASSERT_TRUE(sim_.WaitFor({0x02, 30}, 5s));
  EXPECT_TRUE(keyer_.Deadline().has_value()) << "text still waits behind the speed command";
  const std::string expected = KeyedForm(macro);
  ASSERT_TRUE(test_support::RunKeyerUntil(
      keyer_, [&] { return sim_.KeyedText().size() >= expected.size(); }, 60s));
  EXPECT_EQ(sim_.KeyedText(), expected);
  EXPECT_EQ(sim_.Wpm(), 30);
  EXPECT_EQ(sim_.LostBytes(), 0u);
}

// The same chain on a keyer whose firmware does more than the manual says (options of the
// simulator): opened at 40 WPM, reporting what the keyer session would log.
struct TFirmwareChain {
  explicit TFirmwareChain(WinKeyerSimOptions options) : sim(std::move(options)) {
    keyer.Device = sim.SlavePath();
    keyer.SetSpeed(40);
    keyer.Open();
    keyer.OnReport = [this](const TKeyerReport& report) {
      log.push_back(report.kind == TKeyerReport::Kind::kNotKeyed ? NotKeyedLine(report.not_keyed)
                                                                 : report.error_text);
    };
  }
  bool RunUntilKeyed(const std::string& text, std::chrono::milliseconds timeout) {
    return test_support::RunKeyerUntil(
        keyer, [&] { return sim.KeyedText().find(text) != std::string::npos; }, timeout);
  }

  WinKeyerSim sim;
  std::vector<std::string> log;
  TCWKeying keyer{std::make_unique<TSerialPort>(), SimulatorTime(sim)};
  TCommandServer server{std::make_unique<TFacadeKeyer>(keyer),
                        [this](const std::string& line) { log.push_back(line); }};
};

TEST(FirmwareChainTest, TextAfterAnAbortIsKeyedThoughTheKeyerKeepsReportingXoff) {
  WinKeyerSimOptions options = RealisticKeyer();
  options.sticky_xoff = true;
  TFirmwareChain chain(options);
  ASSERT_TRUE(chain.keyer.Active);
  // The keyer stops keying for a while: its buffer fills up to XOFF, and the operator aborts.
  chain.server.Interpret(Macro(600));
  ASSERT_TRUE(test_support::RunKeyerUntil(
      chain.keyer, [&] { return chain.sim.KeyedText().size() >= 20; }, 30s));
  chain.sim.HoldKeying(true);
  ASSERT_TRUE(test_support::RunKeyerUntil(
      chain.keyer, [&] { return (chain.sim.Status() & kWinKeyerXoff) != 0; }, 30s));
  chain.server.Interpret(
      "\x1b"
      "4");
  chain.sim.HoldKeying(false);
  ASSERT_TRUE(chain.sim.WaitForIdle(5s));
  const std::string after = "tu de n0call ee";
  chain.server.Interpret(after);
  EXPECT_TRUE(chain.RunUntilKeyed(KeyedForm(after), 30s))
      << "keyed: "
      << chain.sim.KeyedText().substr(
             chain.sim.KeyedText().size() > 60 ? chain.sim.KeyedText().size() - 60 : 0);
  EXPECT_EQ(chain.sim.LostBytes(), 0u);
}

TEST(FirmwareChainTest, SpeedDatagramTakesEffectAfterAnInTextStep) {
  WinKeyerSimOptions options = RealisticKeyer();
  options.sticky_buffered_speed = true;
  TFirmwareChain chain(options);
  ASSERT_TRUE(chain.keyer.Active);
  chain.server.Interpret("paris +paris -paris");
  ASSERT_TRUE(chain.RunUntilKeyed("PARIS PARIS PARIS", 30s));
  chain.server.Interpret(
      "\x1b"
      "230");
  chain.server.Interpret("ee");
  ASSERT_TRUE(chain.RunUntilKeyed("PARIS PARIS PARISEE", 30s)) << chain.sim.KeyedText();
  EXPECT_EQ(chain.sim.Wpm(), 30) << "the logger's speed is the keyer's";
  EXPECT_EQ(chain.keyer.Speed, 30);
}

TEST(FirmwareChainTest, KeyerThatStopsAnsweringIsTakenForLost) {
  TFirmwareChain chain(RealisticKeyer());
  ASSERT_TRUE(chain.keyer.Active);
  chain.server.Interpret(Macro(600));
  ASSERT_TRUE(test_support::RunKeyerUntil(
      chain.keyer, [&] { return chain.sim.KeyedText().size() >= 20; }, 30s));
  chain.sim.SetUnresponsive(true);  // it still reads its line: no write stalls
  const auto stopped = std::chrono::steady_clock::now();
  ASSERT_TRUE(test_support::RunKeyerUntil(
      chain.keyer, [&] { return !chain.keyer.Active; }, 30s))
      << "the keyer that stopped answering was not noticed";
  // The figure for the notes (the goal is 3.5 s); not asserted: the machine may be loaded.
  std::printf("keyer stopped answering -> line lost: %.2f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count());
  ASSERT_FALSE(chain.log.empty());
  EXPECT_EQ(chain.log.back(), "WinKeyer not answering");
  EXPECT_EQ(chain.keyer.TakeNotKeyed(), 0u) << "the waiting text was told with the loss";
}

}  // namespace
}  // namespace tonebridge
