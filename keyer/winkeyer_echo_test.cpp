// The keyer's echoes: the record of what went on the air by message, the characters an abort
// or a break-in kept off the air, and the paddle's words told apart from the host's text by
// what was sent and not yet echoed; the [Keyer] keys that turn them on; on the recording line,
// and on the simulated keyer that echoes at the end of a letter or at its start.
#include "keyer/winkeyer_echo.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keyer/winkeyer_settings.h"
#include "tests/keyer/keyer_text.h"
#include "tests/keyer/winkeyer_test_fixture.h"
#include "tests/keyer/winkeyer_wire_fixture.h"

namespace tonebridge {
namespace {

using namespace std::chrono_literals;
using namespace test_support::line_call;
using Kind = TKeyerReport::Kind;
using Lines = std::vector<std::string>;

// Each character of `text` sent as a character of its own.
void SendEach(TWinKeyerEcho& echo, const std::string& text) {
  for (const char c : text) echo.Sent(std::string(1, c));
}

TEST(EchoRecord, AMessageIsToldOnceEveryCharacterOfItWasEchoed) {
  TWinKeyerEcho echo(false);
  const KeyerClock::time_point t0{};
  SendEach(echo, "CQ ");
  echo.EndMessage(1);  // one character, the AR, still waits
  echo.Sent("AR");     // a merged pair: one character, two letters echoed
  echo.EndMessage(0);
  SendEach(echo, "TU");
  echo.EndMessage(0);
  TWinKeyerEcho::TDue due;
  for (const char c : std::string("CQ A")) {
    due = echo.Echo(static_cast<uint8_t>(c), t0);
    EXPECT_EQ(due.lines, Lines{}) << c;
    EXPECT_FALSE(due.all_keyed) << c;
  }
  due = echo.Echo('R', t0);
  EXPECT_EQ(due.lines, Lines{"On air: CQ AR"});
  EXPECT_FALSE(due.all_keyed) << "TU is still to come";
  echo.Echo('T', t0);
  due = echo.Echo('U', t0);
  EXPECT_EQ(due.lines, Lines{"On air: TU"});
  EXPECT_TRUE(due.all_keyed);
  EXPECT_EQ(due.not_keyed, 0u);
}

TEST(EchoRecord, AnAbortCountsWhatTheKeyerNeverReportedWithWhatNeverLeft) {
  TWinKeyerEcho echo(false);
  const KeyerClock::time_point t0{};
  // "CQ TEST DE K1ABC": 16 characters; 10 went to the keyer, 6 still waited in the host.
  SendEach(echo, "CQ TEST DE");
  echo.EndMessage(0);
  for (const char c : std::string("CQ T")) echo.Echo(static_cast<uint8_t>(c), t0);
  echo.Dropped(6, t0 + 1s);
  EXPECT_EQ(echo.Deadline(), t0 + 1s + TWinKeyerEcho::kGrace);
  // An echo on its way when the keyer emptied its buffer still counts.
  EXPECT_EQ(echo.Echo('E', t0 + 1s + 10ms).lines, Lines{});
  EXPECT_EQ(echo.Tick(t0 + 1s + 59ms).lines, Lines{});
  const TWinKeyerEcho::TDue due = echo.Tick(t0 + 1s + TWinKeyerEcho::kGrace);
  EXPECT_EQ(due.lines, Lines{"On air: CQ TE"});
  EXPECT_EQ(due.not_keyed, 11u) << "16 characters, 5 reported keyed";
  EXPECT_EQ(echo.Deadline(), std::nullopt);
  // The next message is counted afresh.
  SendEach(echo, "QRZ");
  echo.EndMessage(0);
  for (const char c : std::string("QRZ")) echo.Echo(static_cast<uint8_t>(c), t0 + 2s);
  EXPECT_EQ(echo.Tick(t0 + 3s).lines, Lines{});
}

TEST(EchoRecord, PaddleLettersAreWhatWasNotSentAndAreToldAsWordsAfterAPause) {
  struct Case {
    const char* what;
    const char* sent;    // the host's text before the paddle
    const char* echoes;  // in order
    size_t dropped_at;   // echoes before the break-in (npos: none)
    Lines lines;
    size_t not_keyed;
  };
  const size_t none = std::string::npos;
  const Case cases[] = {
      {"from idle", "", "TU 5NN", none, {"Paddle: TU 5NN"}, 0},
      {"after the host's text", "CQ", "CQTU 5NN", none, {"On air: CQ", "Paddle: TU 5NN"}, 0},
      {"breaking in", "CQ CQ DE", "CQTU", 2, {"On air: CQ", "Paddle: TU"}, 6},
      {"the host's letters again", "CQ CQ", "CQ", none, {"On air: CQ"}, 0},
  };
  for (const Case& c : cases) {
    TWinKeyerEcho echo(true);
    KeyerClock::time_point now{};
    SendEach(echo, c.sent);
    echo.EndMessage(0);
    Lines lines;
    size_t not_keyed = 0;
    const auto take = [&](const TWinKeyerEcho::TDue& due) {
      lines.insert(lines.end(), due.lines.begin(), due.lines.end());
      not_keyed += due.not_keyed;
    };
    const std::string echoes = c.echoes;
    for (size_t i = 0; i < echoes.size(); ++i) {
      if (i == c.dropped_at) echo.Dropped(0, now);
      now += 100ms;
      take(echo.Echo(static_cast<uint8_t>(echoes[i]), now));
      take(echo.Tick(now));
    }
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.starts_with("Paddle"); }),
              0)
        << c.what << ": not before the paddle paused";
    while (const std::optional<KeyerClock::time_point> due = echo.Deadline()) {
      now = *due;
      take(echo.Tick(now));
    }
    if (c.dropped_at == none && std::string(c.sent) == "CQ CQ") {
      EXPECT_EQ(lines, Lines{}) << c.what << ": the message is not all echoed yet";
      continue;
    }
    EXPECT_EQ(lines, c.lines) << c.what;
    EXPECT_EQ(not_keyed, c.not_keyed) << c.what;
  }
}

TEST(EchoSettings, TheEchoKeysSetTheirModeRegisterBitsAndNothingElseWithout) {
  struct Case {
    TKeyerSettingTexts texts;
    std::vector<TWinKeyerCommand> commands;
    TKeyerHands hands;
  };
  const Case cases[] = {
      {{}, {}, {}},
      {{{"on_air_log", "yes"}}, {{0x0E, 0x04}}, {std::nullopt, true, false}},
      {{{"paddle_echo", "YES"}}, {{0x0E, 0x40}}, {std::nullopt, false, true}},
      {{{"on_air_log", "yes"}, {"paddle_echo", "yes"}, {"mode", "iambic-a"}},
       {{0x0E, 0x54}},
       {std::nullopt, true, true}},
      {{{"on_air_log", "no"}}, {{0x0E, 0x00}}, {}},
      {{{"knob", "10-40"}}, {}, {TKnobRange{10, 40}, false, false}},
  };
  for (const Case& c : cases) {
    const TKeyerSettings settings = ParseKeyerSettings(c.texts);
    EXPECT_EQ(settings.commands, c.commands);
    EXPECT_EQ(settings.hands, c.hands);
    EXPECT_EQ(settings.log_lines, Lines{});
  }
  const TKeyerSettings wrong = ParseKeyerSettings({{"knob", "10-60"}, {"on_air_log", "maybe"}});
  EXPECT_EQ(wrong.log_lines,
            (Lines{"Keyer setting \"on_air_log = maybe\" not used: on_air_log takes yes or no",
                   "Keyer setting \"knob = 10-60\" not used: knob takes MIN-MAX, 5 to 99 WPM "
                   "and at most 31 apart, e.g. 10-40"}));
  EXPECT_EQ(wrong.hands, TKeyerHands{});
  EXPECT_EQ(wrong.commands, std::vector<TWinKeyerCommand>{});
}

// The record on the recording line: the keyer's echoes read by the backend.
class OnAirWireTest : public WinKeyerWireTest {
 protected:
  ~OnAirWireTest() override { keyer_->OnReport = nullptr; }
  void SetUp() override {
    keyer_->KeyerHands.on_air_log = true;
    keyer_->OnReport = [this](const TKeyerReport& report) { reports_.push_back(report); };
    keyer_->Open();
    ASSERT_TRUE(keyer_->Active);
    line_->TakeRecord();
  }
  void Message(const std::string& text) {
    for (const char c : text) keyer_->SendText(std::string(1, c));
    keyer_->EndOfMessage();
  }
  void TickToDeadline() {
    const std::optional<KeyerClock::time_point> due = keyer_->Deadline();
    ASSERT_TRUE(due.has_value());
    TickAt(*due);
  }
  static Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }
  Lines Told() {
    Lines lines;
    for (const TKeyerReport& r : reports_) {
      if (r.kind == Kind::kLogLine) lines.push_back(r.log_line);
      if (r.kind == Kind::kNotKeyed) lines.push_back("Not keyed: " + std::to_string(r.not_keyed));
    }
    reports_.clear();
    return lines;
  }
  std::vector<TKeyerReport> reports_;
};

TEST_F(OnAirWireTest, AnAbortHalfwayCountsExactlyTheCharactersNeverReportedKeyed) {
  Message("CQ TEST DE K1ABC");                   // 16 characters
  for (int i = 0; i < 9; ++i) TickToDeadline();  // ten bytes on the line: "CQ TEST DE"
  const TLineRecord ten = {Write('C'), Write('Q'), Write(' '), Write('T'), Write('E'),
                           Write('S'), Write('T'), Write(' '), Write('D'), Write('E')};
  ExpectRecord(ten);
  KeyerSays(Text("CQ T"));
  keyer_->StopSending();
  ExpectRecord({Read('C'), Read('Q'), Read(' '), Read('T'), Write(0x0A)});
  EXPECT_EQ(Told(), Lines{}) << "echoes still on their way count";
  KeyerSays(Text("E"));  // keyed just before the clear buffer arrived
  TickToDeadline();
  EXPECT_EQ(Told(), (Lines{"On air: CQ TE", "Not keyed: 11"}));
  EXPECT_EQ(keyer_->Deadline(), std::nullopt);
}

TEST_F(OnAirWireTest, TheMessagesLineComesWithItsLastEchoAndTheReplyWatchWithIt) {
  Message("TU");
  TickToDeadline();
  bool replied = false;
  keyer_->WhenKeyed([&] { replied = true; });
  KeyerSays(Text("T"));
  EXPECT_EQ(Told(), Lines{});
  EXPECT_FALSE(replied);
  KeyerSays(Text("U"));
  EXPECT_EQ(Told(), Lines{"On air: TU"});
  EXPECT_TRUE(replied) << "the reply goes when the last character is reported keyed";
}

// The echoes on the simulated keyer, which echoes at the end of a letter or at its start.
class EchoOnSimulatorTest : public testing::TestWithParam<bool> {
 protected:
  static WinKeyerSimOptions Options(bool at_start) {
    WinKeyerSimOptions options;
    options.realistic = true;
    options.time_scale = 0.05;
    options.echo_at_start = at_start;
    return options;
  }
  void SetUp() override {
    ASSERT_TRUE(sim_.Ok()) << sim_.Error();
    keyer_.Device = sim_.SlavePath();
    keyer_.Speed = 20;
    const TKeyerSettings settings =
        ParseKeyerSettings({{"on_air_log", "yes"}, {"paddle_echo", "yes"}});
    keyer_.KeyerSettings = settings.commands;
    keyer_.KeyerHands = settings.hands;
    keyer_.OnReport = [this](const TKeyerReport& report) {
      if (report.kind == Kind::kLogLine) lines_.push_back(report.log_line);
      if (report.kind == Kind::kNotKeyed) {
        lines_.push_back("Not keyed: " + std::to_string(report.not_keyed));
      }
    };
    keyer_.Open();
    ASSERT_TRUE(keyer_.Active);
  }
  void TearDown() override { keyer_.OnReport = nullptr; }
  void Message(const std::string& text) {
    for (const char c : text) keyer_.SendText(std::string(1, c));
    keyer_.EndOfMessage();
  }
  bool ServeUntilLines(size_t count) {
    return test_support::RunKeyerUntil(keyer_, [&] { return lines_.size() >= count; });
  }
  // Runs the keyer's loop until the keyer has keyed `count` characters more than `before`.
  bool ServeUntilKeyed(size_t before, size_t count) {
    return test_support::RunKeyerUntil(keyer_,
                                       [&] { return sim_.KeyedText().size() >= before + count; });
  }
  // The line for the first `count` characters of `text`, as the log trims it.
  static std::string OnAir(const std::string& text, size_t count) {
    std::string shown = text.substr(0, count);
    while (!shown.empty() && shown.back() == ' ') shown.pop_back();
    return "On air: " + shown;
  }

  WinKeyerSim sim_{Options(GetParam())};
  TCWKeying keyer_{std::make_unique<TSerialPort>(), SimulatorTime(sim_)};
  Lines lines_;
};

TEST_P(EchoOnSimulatorTest, EachMessageOnTheAirThePaddleFromIdleAndBreakingIn) {
  ASSERT_TRUE(sim_.WaitUntilAnswered(5s));
  EXPECT_EQ(sim_.Settings().mode, 0x44) << "serial and paddle echo on";
  Message("CQ TEST");
  Message("DE K1ABC");
  ASSERT_TRUE(ServeUntilLines(2));
  EXPECT_EQ(lines_, (Lines{"On air: CQ TEST", "On air: DE K1ABC"}));
  ASSERT_TRUE(sim_.WaitForIdle(5s));

  lines_.clear();
  sim_.Paddle("TU 5NN");
  ASSERT_TRUE(ServeUntilLines(1));
  EXPECT_EQ(lines_, Lines{"Paddle: TU 5NN"});

  if (GetParam()) return;  // the count below is that of a keyer that echoes when keyed
  lines_.clear();
  // The whole message is in the keyer (none of it on the line) when the paddle breaks in.
  const std::string message = "CQ CQ CQ TEST DE K1ABC K1ABC TEST";
  const size_t before = sim_.KeyedText().size();
  Message(message);
  ASSERT_TRUE(ServeUntilKeyed(before, 12));
  sim_.Paddle("R");
  ASSERT_TRUE(ServeUntilLines(3));
  const size_t keyed = sim_.KeyedText().size() - before;
  EXPECT_EQ(lines_, (Lines{OnAir(message, keyed),
                           "Not keyed: " + std::to_string(message.size() - keyed), "Paddle: R"}));
}

TEST_P(EchoOnSimulatorTest, AnAbortHalfwayCountsWhatTheKeyerNeverReported) {
  const std::string message = "CQ CQ CQ TEST DE K1ABC K1ABC TEST";
  const size_t before = sim_.KeyedText().size();
  Message(message);
  ASSERT_TRUE(ServeUntilKeyed(before, 12));
  keyer_.StopSending();
  ASSERT_TRUE(ServeUntilLines(2));
  ASSERT_TRUE(sim_.WaitForIdle(5s));
  const size_t keyed = sim_.KeyedText().size() - before;
  ASSERT_EQ(lines_.size(), 2u);
  if (!GetParam()) {
    EXPECT_EQ(lines_, (Lines{OnAir(message, keyed),
                             "Not keyed: " + std::to_string(message.size() - keyed)}));
    return;
  }
  // A keyer that echoes a character as it starts has reported the one it was keying, if the
  // clear buffer cut one short: the count is what it reported, one more than it finished.
  const bool cut = lines_[0] != OnAir(message, keyed);
  const size_t reported = keyed + (cut ? 1 : 0);
  EXPECT_EQ(lines_, (Lines{OnAir(message, reported),
                           "Not keyed: " + std::to_string(message.size() - reported)}));
}

INSTANTIATE_TEST_SUITE_P(EchoTime, EchoOnSimulatorTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "AtTheStart" : "AtTheEnd");
                         });

}  // namespace
}  // namespace tonebridge
