// The speed knob under the host: its range from the settings, the set-up at the open, the
// answer 02 min+value to its reports (debounced), the logger's speed that wins until the knob
// is turned again; on the recording line with exact calls, and on the simulated keyer with
// each of the three ways firmwares treat a knob turn.
#include "keyer/winkeyer_knob.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/keyer/keyer_text.h"
#include "tests/keyer/winkeyer_test_fixture.h"
#include "tests/keyer/winkeyer_wire_fixture.h"

namespace tonebridge {
namespace {

using namespace std::chrono_literals;
using namespace test_support::line_call;
using Kind = TKeyerReport::Kind;

TEST(KnobRange, ParsesMinMaxWithinTheKeyersSpeedsAndThePotsSteps) {
  struct Case {
    const char* text;
    std::optional<TKnobRange> range;
  };
  const Case cases[] = {
      {"10-40", TKnobRange{10, 40}},
      {" 10 - 40 ", TKnobRange{10, 40}},
      {"5-36", TKnobRange{5, 36}},
      {"68-99", TKnobRange{68, 99}},
      {"5-37", std::nullopt},
      {"4-20", std::nullopt},
      {"10-100", std::nullopt},
      {"40-10", std::nullopt},
      {"20-20", std::nullopt},
      {"20", std::nullopt},
      {"", std::nullopt},
      {"x-20", std::nullopt},
      {"+10-20", std::nullopt},
      {"$A-20", std::nullopt},
      {"10-20-30", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseKnobRange(c.text), c.range) << c.text;
  EXPECT_EQ(KnobSetupCommand({10, 40}), (TWinKeyerCommand{0x05, 10, 30, 0xFF}));
}

TEST(KnobReports, OneWpmJitterCountsOnlyOnceItStaysATurnCountsAtOnce) {
  TWinKeyerKnob knob({10, 40});
  const KeyerClock::time_point t0{};
  EXPECT_EQ(knob.Found(0x94), 30);
  EXPECT_EQ(knob.Deadline(), std::nullopt) << "found at the open: no speed, nothing to log";
  // The pot's noise: 31, 30, 31, 30 ... nothing counts.
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(knob.Report(i % 2 == 0 ? 0x95 : 0x94, t0 + i * 10ms), std::nullopt) << i;
  }
  EXPECT_EQ(knob.Deadline(), std::nullopt) << "back where it was";
  // A step of one that stays: it counts once it has stayed kSettle.
  EXPECT_EQ(knob.Report(0x93, t0 + 100ms), std::nullopt);
  EXPECT_EQ(knob.Deadline(), t0 + 100ms + TWinKeyerKnob::kSettle);
  EXPECT_EQ(knob.Tick(t0 + 399ms).speed, std::nullopt);
  EXPECT_EQ(knob.Tick(t0 + 400ms).speed, 29);
  // A turn of two or more counts at once; a report beyond the range is held to it.
  EXPECT_EQ(knob.Report(0x80, t0 + 1s), 10);
  EXPECT_EQ(knob.Report(0xBF, t0 + 1100ms), 40);
  knob.InForce(40, t0 + 1100ms);
  // Logged once the knob has stood still for kSettle, once.
  EXPECT_EQ(knob.Deadline(), t0 + 1100ms + TWinKeyerKnob::kSettle);
  EXPECT_EQ(knob.Tick(t0 + 1399ms).settled, std::nullopt);
  EXPECT_EQ(knob.Tick(t0 + 1400ms).settled, 40);
  EXPECT_EQ(knob.Deadline(), std::nullopt);
  // The logger's speed overrules one not logged yet.
  EXPECT_EQ(knob.Report(0x8A, t0 + 2s), 20);
  knob.InForce(20, t0 + 2s);
  knob.Overruled();
  EXPECT_EQ(knob.Deadline(), std::nullopt);
}

// The knob 10-40 on the recording line; the keyer's pot query answer is 87 (17 WPM).
class KnobWireTest : public WinKeyerWireTest {
 protected:
  ~KnobWireTest() override { keyer_->OnReport = nullptr; }

  void SetUp() override {
    keyer_->Speed = 20;
    keyer_->KeyerHands.knob = TKnobRange{10, 40};
    keyer_->OnReport = [this](const TKeyerReport& report) { reports_.push_back(report); };
  }
  std::vector<std::string> LogLines() const {
    std::vector<std::string> lines;
    for (const TKeyerReport& r : reports_) {
      if (r.kind == Kind::kLogLine) lines.push_back(r.log_line);
    }
    return lines;
  }

  std::vector<TKeyerReport> reports_;
};

TEST_F(KnobWireTest, TheOpenSetsTheKnobUpTheKnobsTurnAndTheLoggersSpeedEachWinInTurn) {
  keyer_->Open();
  ASSERT_TRUE(keyer_->Active);
  TLineRecord open = OpenRecord(20);
  const TLineRecord knob = {
      Write(0x05), Write(10),   Write(30),   Write(0xFF),  // range 10 + 30
      Drain(),     Write(0x02), Write(0x00), Pause(50ms),  // the keyer takes the knob up
      Write(0x07), Pause(50ms), Read(0x87),  Quiet(10ms),  // where it stands: 17
      Drain(),     Write(0x02), Write(20),   Pause(50ms),  // the start speed rules again
  };
  open.insert(open.end(), knob.begin(), knob.end());
  ExpectRecord(open, "the open with the knob's set-up after it");
  EXPECT_EQ(keyer_->Speed, 20);

  KeyerSays({0x94});  // turned to 30
  ExpectRecord({Read(0x94), Drain(), Write(0x02), Write(30), Pause(50ms)},
               "the knob's speed at once, its pause kept by the loop");
  EXPECT_EQ(keyer_->Speed, 30) << "'+' and '-' step from the speed in force";
  EXPECT_EQ(LogLines(), std::vector<std::string>{}) << "not while the knob may still turn";
  KeyerSays({0x95, 0x94});  // jitter
  ExpectRecord({Read(0x95), Read(0x94)}, "one WPM of noise sends nothing");
  TickAt(line_->Now() + TWinKeyerKnob::kSettle);
  EXPECT_EQ(LogLines(), std::vector<std::string>{"Speed 30 WPM from the knob"});

  keyer_->SetSpeed(25);  // the logger's ESC 2
  ExpectRecord({Drain(), Write(0x02), Write(25), Pause(50ms)}, "the logger's speed wins");
  KeyerSays({0x95, 0x94});
  TickAt(line_->Now() + TWinKeyerKnob::kSettle);
  ExpectRecord({Read(0x95), Read(0x94)}, "noise does not take the speed back to the knob");
  EXPECT_EQ(keyer_->Speed, 25);

  KeyerSays({0x8C});  // turned to 22
  ExpectRecord({Read(0x8C), Drain(), Write(0x02), Write(22), Pause(50ms)},
               "the knob, turned again, wins");
  keyer_->SendText("+");
  TickAt(line_->Now() + 50ms);
  TickAt(line_->Now() + TWinKeyerBackend::kByteTime);
  ExpectRecord({Write(0x1C), Write(27)}, "'+' steps from the knob's 22");
  TickAt(line_->Now() + TWinKeyerKnob::kSettle);
  EXPECT_EQ(LogLines(),
            (std::vector<std::string>{"Speed 30 WPM from the knob", "Speed 22 WPM from the knob"}));
  EXPECT_EQ(keyer_->Speed, 27);
}

TEST_F(KnobWireTest, WithoutTheKnobReportsChangeNothing) {
  keyer_->KeyerHands = {};
  keyer_->Open();
  ASSERT_EQ(Describe(line_->TakeRecord()), Describe(OpenRecord(20)));
  KeyerSays({0x94, 0xA0});
  ExpectRecord({Read(0x94), Read(0xA0)});
  EXPECT_EQ(keyer_->Speed, 20);
  EXPECT_EQ(keyer_->Deadline(), std::nullopt);
}

// The knob on the simulated keyer, for each way its firmware treats a turn.
class KnobOnSimulatorTest : public testing::TestWithParam<WinKeyerKnob> {
 protected:
  static WinKeyerSimOptions Options(WinKeyerKnob knob) {
    WinKeyerSimOptions options;
    options.realistic = true;
    options.time_scale = 0.05;
    options.knob = knob;
    options.pot = 7;
    return options;
  }

  void SetUp() override {
    ASSERT_TRUE(sim_.Ok()) << sim_.Error();
    keyer_.Device = sim_.SlavePath();
    keyer_.Speed = 20;
    keyer_.KeyerHands.knob = TKnobRange{10, 40};
  }

  // Runs the keyer's loop until the simulator has received `bytes` in all.
  void ServeUntilReceived(const Bytes& bytes) {
    EXPECT_TRUE(test_support::RunKeyerUntil(keyer_, [&] { return sim_.Received() == bytes; }))
        << "received " << HexBytes(sim_.Received()) << ", expected " << HexBytes(bytes);
    ASSERT_TRUE(sim_.WaitUntilAnswered(5s));
  }
  // Keys an E and gives the speed it was keyed at.
  int KeyedWpm() {
    const size_t before = sim_.Keyed().size();
    keyer_.SendText("E");
    EXPECT_TRUE(test_support::RunKeyerUntil(keyer_, [&] { return sim_.Keyed().size() > before; }));
    return sim_.Keyed().empty() ? 0 : sim_.Keyed().back().wpm;
  }

  WinKeyerSim sim_{Options(GetParam())};
  TCWKeying keyer_{std::make_unique<TSerialPort>(), SimulatorTime(sim_)};
};

TEST_P(KnobOnSimulatorTest, TheKeyerKeysAtTheKnobsSpeedThenTheLoggersThenTheKnobsAgain) {
  keyer_.Open();
  ASSERT_TRUE(keyer_.Active);
  Bytes expected = {0x0D, 0x0D, 0x0D, 0x00, 0x04, 0x14, 0x00, 0x02, 0x02, 20,
                    0x05, 10,   30,   0xFF, 0x02, 0x00, 0x07, 0x02, 20};
  ASSERT_TRUE(sim_.WaitForBytes(expected.size(), 3s));
  EXPECT_EQ(HexBytes(sim_.Received()), HexBytes(expected)) << "the open and the knob's set-up";
  EXPECT_EQ(sim_.Settings().pot_min, 10);
  EXPECT_EQ(sim_.Settings().pot_range, 30);
  EXPECT_EQ(KeyedWpm(), 20) << "the start speed, the knob standing at 17";
  expected.push_back('E');

  ASSERT_EQ(sim_.TurnKnob(30), 30);
  expected.insert(expected.end(), {0x02, 30});
  ASSERT_NO_FATAL_FAILURE(ServeUntilReceived(expected));
  EXPECT_EQ(keyer_.Speed, 30);
  EXPECT_EQ(KeyedWpm(), 30) << "the knob's speed";
  expected.push_back('E');

  keyer_.SetSpeed(25);  // the logger's
  expected.insert(expected.end(), {0x02, 25});
  ASSERT_NO_FATAL_FAILURE(ServeUntilReceived(expected));
  EXPECT_EQ(KeyedWpm(), 25) << "the logger's speed wins";
  expected.push_back('E');

  ASSERT_EQ(sim_.TurnKnob(15), 15);
  expected.insert(expected.end(), {0x02, 15});
  ASSERT_NO_FATAL_FAILURE(ServeUntilReceived(expected));
  EXPECT_EQ(KeyedWpm(), 15) << "the knob, turned again, wins";
}

INSTANTIATE_TEST_SUITE_P(EachFirmware, KnobOnSimulatorTest,
                         testing::Values(WinKeyerKnob::kReportOnly, WinKeyerKnob::kSpeedAtOnce,
                                         WinKeyerKnob::kNever),
                         [](const testing::TestParamInfo<WinKeyerKnob>& info) {
                           switch (info.param) {
                             case WinKeyerKnob::kReportOnly:
                               return std::string("ReportOnly");
                             case WinKeyerKnob::kSpeedAtOnce:
                               return std::string("SpeedAtOnce");
                             case WinKeyerKnob::kNever:
                               return std::string("Never");
                           }
                           return std::string();
                         });

}  // namespace
}  // namespace tonebridge
