// The cwdaemon dialect down to the WinKeyer's wire: each message through the interpreter and
// the facade to a recording serial line, with the exact write calls it makes.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "keyer/uCWKeying.h"
#include "keyer/winkeyer_units.h"
#include "server/command_server.h"
#include "server/cwdaemon_commands.h"
#include "server/cwdaemon_dialect.h"
#include "server/facade_keyer.h"
#include "server/interpreter.h"
#include "tests/keyer/recording_serial_line.h"

namespace tonebridge {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using namespace test_support::line_call;
using test_support::Bytes;
using test_support::Describe;
using test_support::TLineRecord;
using test_support::TRecordingSerialLine;

constexpr uint16_t kStartSpeed = 24;

// A WinKeyer open on a recording line at the start speed, and the dialect's requests on it.
class TDialectOnTheWire {
 public:
  explicit TDialectOnTheWire(TCwdaemonStart start = {}) {
    auto line = std::make_unique<TRecordingSerialLine>();
    line_ = line.get();
    keyer_ = std::make_unique<TCWKeying>(std::move(line), line_->Time());
    keyer_->Device = "/dev/ttyUSB0";
    line_->Answer({0x00, 0x04, 0x14}, {0x14});
    line_->Answer({0x00, 0x02}, {23});
    keyer_->SetSpeed(kStartSpeed);
    keyer_->Open();
    EXPECT_TRUE(keyer_->Active);
    keyer_->OnReport = [this](const TKeyerReport& report) { reports_.push_back(report); };
    start.speed = kStartSpeed;
    facade_ = std::make_unique<TFacadeKeyer>(*keyer_);
    commands_ = std::make_unique<TCwdaemonCommands>(*facade_, std::move(start));
    line_->TakeRecord();
  }

  void Interpret(std::string_view message) {
    InterpretCwdaemonMessage(message, *commands_, [](const std::string&) {});
  }
  // The message as the specified interpreter reads it.
  void InterpretSpecified(std::string_view message) {
    InterpretMessage(message, *facade_, [](const std::string&) {});
  }
  // Time passes outside any call.
  void Advance(KeyerClock::duration by) { line_->AdvanceTo(line_->Now() + by); }
  // The keyer sends `bytes` of its own and the front-end reads them; the line's record.
  TLineRecord KeyerSays(const Bytes& bytes) {
    line_->Deliver(bytes);
    keyer_->ReadNow();
    return line_->TakeRecord();
  }
  // The keyer's reports so far; the next call starts afresh.
  std::vector<TKeyerReport> TakeReports() { return std::exchange(reports_, {}); }

  // Interprets `message`, lets the keyer send all it holds, and gives the line's record.
  TLineRecord Send(std::string_view message) {
    Interpret(message);
    Run(10000);
    return line_->TakeRecord();
  }

  // Lets the keyer do its next `deadlines` timed steps (a byte of text each, at most).
  void Run(size_t deadlines) {
    for (size_t i = 0; i < deadlines; ++i) {
      const std::optional<KeyerClock::time_point> deadline = keyer_->Deadline();
      if (!deadline) return;
      line_->AdvanceTo(*deadline);
      keyer_->Tick();
    }
  }

  TCWKeying& Keyer() { return *keyer_; }
  TLineRecord Record() { return line_->TakeRecord(); }

 private:
  TRecordingSerialLine* line_;  // owned by the keyer
  std::vector<TKeyerReport> reports_;
  std::unique_ptr<TCWKeying> keyer_;
  std::unique_ptr<TFacadeKeyer> facade_;
  std::unique_ptr<TCwdaemonCommands> commands_;
};

// One write call for each byte.
TLineRecord Writes(const Bytes& bytes) {
  TLineRecord record;
  for (const uint8_t byte : bytes) record.push_back(Write(byte));
  return record;
}

TLineRecord Speed(uint8_t wpm) {
  return {Drain(), Write(0x02), Write(wpm), Pause(50ms)};
}

std::string Esc(std::string_view rest) {
  return "\x1b" + std::string(rest);
}

struct TCase {
  std::vector<std::string> messages;  // in turn; the record of the last one is compared
  TLineRecord expected;
};

void CheckAll(const std::vector<TCase>& cases, const TCwdaemonStart& start = {}) {
  for (const TCase& c : cases) {
    TDialectOnTheWire wire(start);
    TLineRecord record;
    uint16_t speed_before = 0;
    for (const std::string& message : c.messages) {
      speed_before = wire.Keyer().Speed;
      record = wire.Send(message);
    }
    EXPECT_EQ(Describe(record), Describe(c.expected))
        << "messages: " << testing::PrintToString(c.messages);
    // Speed steps in a text last for that text only.
    if (c.messages.back()[0] != '\x1b') {
      EXPECT_EQ(wire.Keyer().Speed, speed_before);
    }
  }
}

TEST(CwdaemonWire, TextProsignsShortSpaceAndSpeedSteps) {
  CheckAll({
      {{"cq de test <"},
       Writes({'C', 'Q', ' ', 'D', 'E', ' ', 'T', 'E', 'S', 'T', ' ', 0x1B, 'S', 'K'})},
      {{"*=<(!&>"}, Writes({0x1B, 'A',  'R', 0x1B, 'B',  'T', 0x1B, 'S',  'K', 0x1B, 'K',
                            'N',  0x1B, 'S', 'N',  0x1B, 'A', 'S',  0x1B, 'B', 'K'})},
      {{".,?/'\":;@)09"}, Writes({'.', ',', '?', '/', '\'', '"', ':', ';', '@', ')', '0', '9'})},
      {{"d~l"}, Writes({'D', '|', 'L'})},
      // Steps of 2 WPM from the start speed for this text only; 1E goes back to it.
      {{"e+t"}, Writes({'E', 0x1C, 26, 'T', 0x1E})},
      {{"a--b+"}, Writes({'A', 0x1C, 22, 0x1C, 20, 'B', 0x1C, 22, 0x1E})},
      {{"TU[73]#\r\n"}, Writes({'T', 'U', '7', '3'})},
      {{"e^x"}, Writes({'E'})},
      {{"\x80"}, {}},
  });
}

TEST(CwdaemonWire, SpeedStepsStayWithinTheKeyersRange) {
  CheckAll({
      {{Esc("25"), "e-t"}, Writes({'E', 0x1C, 5, 'T', 0x1E})},
      {{Esc("260"), "e+t"}, Writes({'E', 0x1C, 60, 'T', 0x1E})},
  });
}

TEST(CwdaemonWire, SpeedAbortAndRefusals) {
  CheckAll({
      {{Esc("230")}, Speed(30)},
      {{Esc("24")}, Speed(5)},
      {{Esc("261")}, {}},
      {{Esc("2")}, {}},
      {{Esc("4")}, {Write(0x0A)}},
      {{Esc("3-1")}, {}},
      {{Esc("751")}, {}},
      {{Esc("d-1")}, {}},
      {{Esc("a")}, {}},
      {{Esc("5")}, {}},
      {{Esc("8/dev/null")}, {}},
  });
}

TEST(CwdaemonWire, KeyerSettings) {
  CheckAll({
      // The pin configuration whole (PTT, sidetone, key output 1), then the tone.
      {{Esc("3800")}, Writes({0x09, 0x07, 0x01, 5})},
      {{Esc("34000")}, Writes({0x09, 0x07, 0x01, 1})},
      {{Esc("31")}, Writes({0x09, 0x07, 0x01, 10})},
      {{Esc("30")}, Writes({0x09, 0x05})},
      {{Esc("7-50")}, Writes({0x03, 10})},
      {{Esc("70")}, Writes({0x03, 50})},
      {{Esc("750")}, Writes({0x03, 90})},
      {{Esc("7-1")}, Writes({0x03, 49})},
      {{Esc("d30")}, Writes({0x04, 3, 0})},
      {{Esc("d999")}, Writes({0x04, 5, 0})},
      {{Esc("a1")}, {Write(0x18), Write(0x01)}},
      {{Esc("a0")}, {Write(0x18), Write(0x00)}},
  });
}

// Appends `more` to `record`.
TLineRecord Then(TLineRecord record, const TLineRecord& more) {
  record.insert(record.end(), more.begin(), more.end());
  return record;
}

TEST(CwdaemonWire, ASettingWaitsForTheSpeedCommandsPause) {
  // A logger sends its speed, tone, weight and PTT delay in a burst when it starts: nothing may
  // reach the keyer within the 50 ms after 02 n, and an abort still goes at once.
  TDialectOnTheWire wire;
  wire.Interpret(Esc("230"));
  wire.Interpret(Esc("710"));
  wire.Interpret(Esc("d30"));
  EXPECT_EQ(Describe(wire.Record()), Describe(Speed(30)));
  EXPECT_EQ(Describe(wire.Send("")), Describe(Writes({0x03, 58, 0x04, 3, 0})));

  TDialectOnTheWire aborted;
  aborted.Interpret(Esc("230"));
  aborted.Interpret(Esc("3800"));
  aborted.Interpret(Esc("4"));
  EXPECT_EQ(Describe(aborted.Record()), Describe(Then(Speed(30), {Write(0x0A)})));
  EXPECT_EQ(Describe(aborted.Send("")), Describe(Writes({0x09, 0x07, 0x01, 5})));
}

TEST(CwdaemonWire, TheSettingsFilesKeyerSectionAndAReset) {
  // No PTT, both key outputs, hang time 2; 600 Hz, weight 55, PTT lead 40 ms and tail 120 ms.
  TKeyerSettingTexts texts = {{"ptt", "no"},          {"key_output", "both"}, {"hang", "2"},
                              {"sidetone_hz", "600"}, {"weight", "55"},       {"ptt_lead_ms", "40"},
                              {"ptt_tail_ms", "120"}};
  TCwdaemonStart start;
  start.keyer_settings = [&texts] { return ParseKeyerSettings(texts); };
  const TLineRecord keyer_section = Writes({0x09, 0x2E, 0x01, 7, 0x03, 55, 0x04, 4, 12});
  CheckAll(
      {
          // The tone writes the file's pin configuration with the sidetone bit; the PTT delay
          // keeps the file's tail.
          {{Esc("3800")}, Writes({0x09, 0x2E, 0x01, 5})},
          {{Esc("30")}, Writes({0x09, 0x2C})},
          {{Esc("d30")}, Writes({0x04, 3, 12})},
          // The abort, the [Keyer] section's commands again, then the start speed.
          {{Esc("0")}, Then(Then(Writes({0x0A}), keyer_section), Speed(24))},
          // What requests changed goes back to the file's values; the PTT is let go with the
          // abort, after the clear buffer.
          {{Esc("30"), Esc("7-10"), Esc("d20"), Esc("a1"), Esc("0")},
           Then(Then(Writes({0x0A, 0x18, 0x00}), keyer_section), Speed(24))},
          // The first reset's speed still waits for the pause of the open's speed: it follows
          // the clear buffer; the second reset's waits in its turn.
          {{Esc("a1"), Esc("0"), Esc("0")}, Then(Then(Writes({0x0A}), Speed(24)), keyer_section)},
      },
      start);

  // The section as it reads at the moment of the request.
  TDialectOnTheWire wire(start);
  texts = {{"weight", "60"}, {"sidetone", "off"}};
  EXPECT_EQ(Describe(wire.Send(Esc("0"))),
            Describe(Then(Writes({0x0A, 0x09, 0x05, 0x03, 60}), Speed(24))));
  EXPECT_EQ(Describe(wire.Send(Esc("3800"))), Describe(Writes({0x09, 0x07, 0x01, 5})));
}

TEST(CwdaemonWire, WithoutAKeyerSectionAResetSendsTheAbortAndTheStartSpeedAlone) {
  CheckAll({
      {{Esc("0")}, Then(Writes({0x0A}), Speed(24))},
      {{Esc("3600"), Esc("770"), Esc("0")}, Then(Writes({0x0A}), Speed(24))},
      {{Esc("a1"), Esc("0")}, Then(Writes({0x0A, 0x18, 0x00}), Speed(24))},
  });
}

TEST(CwdaemonWire, AResetStopsTheTextAsAnAbortDoes) {
  TDialectOnTheWire wire;
  wire.Interpret("eee");  // the first E goes at once, the others wait for the line
  EXPECT_EQ(Describe(wire.Send(Esc("0"))), Describe(Then(Writes({'E', 0x0A}), Speed(24))));
}

// What a contest logger sends, datagram by datagram, each request ended by a NUL: its memory
// key starts with a reset, so that a new message cuts the one being keyed, and its stop key is
// a reset and PTT off.
const std::vector<std::string> kMemoryKey = {Esc("0\0"s),   Esc("b1\0"s),
                                             Esc("226\0"s), Esc("7-830\0"s),
                                             Esc("30\0"s),  "test OK1ZZZ OK1ZZZ test\0"s};
const std::vector<std::string> kStopKey = {Esc("0\0"s), Esc("a0\0"s)};

// What the memory key gives on the wire: the abort and the start speed of its reset, its speed
// (the weight is refused), the sidetone off, then its text, at 26 WPM.
TLineRecord MemoryOnTheWire() {
  return Then(Then(Then(Writes({0x0A}), Speed(24)), Speed(26)),
              Writes({0x09, 0x05, 'T', 'E', 'S', 'T', ' ', 'O', 'K', '1', 'Z', 'Z', 'Z',
                      ' ',  'O',  'K', '1', 'Z', 'Z', 'Z', ' ', 'T', 'E', 'S', 'T'}));
}

TEST(CwdaemonWire, TheLoggersStopKeyAndSecondMemoryKeyCutTheMessageBeingKeyed) {
  struct TLoggerCase {
    const char* name;
    std::vector<std::string> then;  // sent once five bytes of the memory's text have gone
    TLineRecord expected;           // on the wire from then on
  };
  const std::vector<TLoggerCase> cases = {
      {"the stop key: the clear buffer at once, nothing of the text after it", kStopKey,
       Then(Then(Writes({0x0A}), Speed(24)), Writes({0x18, 0x00}))},
      {"a second memory key: the first is cut, the second keyed whole", kMemoryKey,
       MemoryOnTheWire()},
  };
  for (const TLoggerCase& c : cases) {
    SCOPED_TRACE(c.name);
    TDialectOnTheWire wire;
    for (const std::string& datagram : kMemoryKey) wire.Interpret(datagram);
    // The memory on its way, up to the fifth byte of its text ("TEST OK1ZZZ OK1ZZZ TEST").
    TLineRecord whole = MemoryOnTheWire();
    whole.resize(whole.size() - 23 + 5);
    TLineRecord begun = wire.Record();
    for (int i = 0; i < 100 && begun.size() < whole.size(); ++i) {
      wire.Run(1);
      begun = Then(begun, wire.Record());
    }
    ASSERT_EQ(Describe(begun), Describe(whole)) << "the memory is being keyed";
    TLineRecord record;
    for (const std::string& datagram : c.then) record = Then(record, wire.Send(datagram));
    EXPECT_EQ(Describe(record), Describe(c.expected));
  }
}

// The specified dialect does not act on a reset: the logger's stop key changes no byte, and the
// log says once per server start which dialect such a logger wants.
TEST(CwdaemonWire, InTheSpecifiedDialectTheStopKeyChangesNoByteAndTellsOnce) {
  TDialectOnTheWire wire;
  std::vector<std::string> log;
  TCommandServer server(std::make_unique<TFacadeKeyer>(wire.Keyer()),
                        [&log](const std::string& line) { log.push_back(line); });
  const auto stop_key = [&] {
    for (const std::string& datagram : kStopKey) server.Interpret(datagram);
    return wire.Record();
  };
  ASSERT_TRUE(server.Start("0", "127.0.0.1").Ok());
  EXPECT_EQ(Describe(stop_key()), Describe({}));
  EXPECT_EQ(log, std::vector<std::string>{kResetHint});
  EXPECT_EQ(Describe(stop_key()), Describe({}));
  server.Interpret(kMemoryKey.front());
  EXPECT_EQ(log, std::vector<std::string>{kResetHint}) << "once";
  server.Stop();
  ASSERT_TRUE(server.Start("0", "127.0.0.1").Ok());
  EXPECT_EQ(Describe(stop_key()), Describe({}));
  EXPECT_EQ(log, (std::vector<std::string>{kResetHint, kResetHint})) << "once per start";
}

}  // namespace
}  // namespace tonebridge

namespace tonebridge {
namespace {

TEST(CwdaemonWire, TuneIsTheKeyersTimedKeyDownEndedAtOnceByAnAbortOrAReset) {
  CheckAll({
      {{Esc("c2")}, Writes({0x19, 2})},
      {{Esc("c10")}, Writes({0x19, 10})},
      {{Esc("c0")}, {}},
      {{Esc("c11")}, {}},
      {{Esc("4")}, Writes({0x0A})},
      {{Esc("c2"), Esc("4")}, Writes({0x0A, 0x0B, 0x00})},
      // The clear buffer dropped whatever of the tune was left: the next abort is the plain one.
      {{Esc("c2"), Esc("4"), Esc("4")}, Writes({0x0A})},
      // The reset's abort and key-up first, before its speed and the speed's pause.
      {{Esc("c2"), Esc("0")}, Then(Writes({0x0A, 0x0B, 0x00}), Speed(24))},
      {{Esc("0")}, Then(Writes({0x0A}), Speed(24))},
      // The reset dropped the tune: the next abort is the plain one.
      {{Esc("c2"), Esc("0"), Esc("4")}, Writes({0x0A})},
  });
}

// The close of the keyer (the user's, or the program's at its end) after a tune lets the key up
// before the host close, and after a PTT on lets the PTT go; without either the close is the
// plain one.
TEST(CwdaemonWire, ACloseAfterATuneOrAPttLetsTheKeyUpAndThePttGoFirst) {
  struct TCloseCase {
    std::vector<std::string> messages;
    TLineRecord expected;
  };
  const TLineRecord host_close = {Write(0x00), Write(0x03), Drain(), Close()};
  const std::vector<TCloseCase> cases = {
      {{}, host_close},
      {{"e"}, host_close},
      {{Esc("c3")}, Then(Writes({0x0B, 0x00}), host_close)},
      {{Esc("c3"), "e"}, Then(Writes({0x0B, 0x00}), host_close)},
      {{Esc("c3"), Esc("0")}, host_close},
      {{Esc("a1")}, Then(Writes({0x18, 0x00}), host_close)},
      {{Esc("a1"), Esc("c3")}, Then(Writes({0x0B, 0x00, 0x18, 0x00}), host_close)},
      {{Esc("a1"), Esc("a0")}, host_close},
      {{Esc("a1"), Esc("4")}, host_close},
      {{Esc("a1"), Esc("0")}, host_close},
      {{Esc("c3"), Esc("4")}, host_close},
  };
  for (const TCloseCase& c : cases) {
    TDialectOnTheWire wire;
    for (const std::string& message : c.messages) wire.Send(message);
    wire.Keyer().Close();
    EXPECT_EQ(Describe(wire.Record()), Describe(c.expected))
        << "messages: " << testing::PrintToString(c.messages);
  }
}

TEST(CwdaemonWire, TuneAndPttFollowTheTextBeforeThem) {
  TDialectOnTheWire wire;
  wire.Interpret("eee");  // the first E goes at once, the others wait for the line
  wire.Interpret(Esc("a1"));
  wire.Interpret(Esc("c3"));
  EXPECT_EQ(Describe(wire.Send("t")), Describe(Writes({'E', 'E', 'E', 0x18, 1, 0x19, 3, 'T'})));
}

}  // namespace
}  // namespace tonebridge

namespace tonebridge {
namespace {

// The keyer keys the tunes it holds by itself, with this program gone too: they add up to one
// tune's 10 s at most. A tune counts from when it reaches the keyer to its own end, or whole
// while text before it in the keyer is not known to be keyed; an abort or a key-up ends it.
TEST(CwdaemonWire, TheTunesInTheKeyerAddUpToTenSecondsAtMost) {
  CheckAll({
      {{Esc("c5"), Esc("c5")}, Writes({0x19, 5})},
      {{Esc("c10"), Esc("c1")}, {}},
      {{Esc("c6"), Esc("c5")}, {}},
      {{Esc("c4"), Esc("c3"), Esc("c3")}, Writes({0x19, 3})},
      {{Esc("c4"), Esc("c3"), Esc("c3"), Esc("c1")}, {}},
      // The abort empties the keyer, the reset's key-up ends the tune keying now.
      {{Esc("c10"), Esc("4"), Esc("c10")}, Writes({0x19, 10})},
      {{Esc("c10"), Esc("0"), Esc("c10")}, Writes({0x19, 10})},
      // A tune behind text counts whole, and so does one behind it.
      {{"e", Esc("c6"), Esc("c5")}, {}},
      {{"e", Esc("c5"), Esc("c5")}, Writes({0x19, 5})},
  });
}

TEST(CwdaemonWire, ATuneRefusedIsLoggedAndOneFitsAgainWhenTheKeyerIsDone) {
  TDialectOnTheWire wire;
  EXPECT_EQ(Describe(wire.Send(Esc("c10"))), Describe(Writes({0x19, 10})));
  EXPECT_EQ(Describe(wire.Send(Esc("c10"))), Describe({}));
  std::vector<TKeyerReport> reports = wire.TakeReports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].kind, TKeyerReport::Kind::kRefused);
  EXPECT_EQ(reports[0].log_line,
            "Refused a tune of 10 s: the keyer holds 10.0 s of key-down already, 10 s at most");
  EXPECT_TRUE(wire.Keyer().Active);

  // By its own time: 4 s later 6 s are left of it.
  wire.Advance(4s);
  EXPECT_EQ(Describe(wire.Send(Esc("c5"))), Describe({}));
  reports = wire.TakeReports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].log_line,
            "Refused a tune of 5 s: the keyer holds 6.0 s of key-down already, 10 s at most");
  EXPECT_EQ(Describe(wire.Send(Esc("c4"))), Describe(Writes({0x19, 4})));
  wire.Advance(10s);
  EXPECT_EQ(Describe(wire.Send(Esc("c10"))), Describe(Writes({0x19, 10})));
  wire.Advance(11s);

  // Behind text the tune's start is the keyer's to tell: however long it takes, it counts
  // whole until the keyer reports that it has keyed everything (busy, then not busy).
  EXPECT_EQ(Describe(wire.Send("e")), Describe(Writes({'E'})));
  EXPECT_EQ(Describe(wire.Send(Esc("c10"))), Describe(Writes({0x19, 10})));
  wire.Advance(60s);
  EXPECT_EQ(Describe(wire.Send(Esc("c1"))), Describe({}));
  EXPECT_EQ(Describe(wire.KeyerSays({0xC4})), Describe({Read(0xC4)}));
  EXPECT_EQ(Describe(wire.Send(Esc("c1"))), Describe({}));
  EXPECT_EQ(Describe(wire.KeyerSays({0xC0})), Describe({Read(0xC0)}));
  EXPECT_EQ(Describe(wire.Send(Esc("c1"))), Describe(Writes({0x19, 1})));
  EXPECT_EQ(wire.TakeReports().size(), 2u);
}

// A PTT that ESC a raised is let go where it may still be up: after the clear buffer of an
// abort (the buffer is empty, so 18 00 acts at once); the close is above.
TEST(CwdaemonWire, AnAbortLetsThePttGoAfterTheClearBuffer) {
  CheckAll({
      {{Esc("a1"), Esc("4")}, Writes({0x0A, 0x18, 0x00})},
      {{Esc("a1"), Esc("c2"), Esc("4")}, Writes({0x0A, 0x0B, 0x00, 0x18, 0x00})},
      {{Esc("a1"), Esc("a0"), Esc("4")}, Writes({0x0A})},
      {{Esc("a1"), Esc("4"), Esc("4")}, Writes({0x0A})},
      {{Esc("a1"), Esc("4"), Esc("0")}, Then(Writes({0x0A}), Speed(24))},
      {{Esc("a1"), Esc("0")}, Then(Writes({0x0A, 0x18, 0x00}), Speed(24))},
  });
}

// Speed messages that wait for the pause of the speed command before them collapse into the
// last one: forty of them hold the next text up by one pause, in both dialects.
TEST(CwdaemonWire, QuickSpeedMessagesCollapseIntoTheLastInBothDialects) {
  for (const bool specified : {false, true}) {
    SCOPED_TRACE(specified ? "the specified interpreter" : "the cwdaemon dialect");
    TDialectOnTheWire wire;
    for (int wpm = 20; wpm < 60; ++wpm) {
      const std::string message = Esc("2" + std::to_string(wpm));
      specified ? wire.InterpretSpecified(message) : wire.Interpret(message);
    }
    specified ? wire.InterpretSpecified("e") : wire.Interpret("e");
    EXPECT_EQ(Describe(wire.Send("")), Describe(Then(Then(Speed(20), Speed(59)), Writes({'E'}))));
    EXPECT_EQ(wire.Keyer().Speed, 59);
  }
}

}  // namespace
}  // namespace tonebridge
