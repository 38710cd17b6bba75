// The keyer's own settings: which texts give which WinKeyer commands, in which order, and which
// log lines; then the bytes they put on the line after the open.
#include "keyer/winkeyer_settings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/keyer/winkeyer_test_fixture.h"
#include "tests/keyer/winkeyer_wire_fixture.h"

namespace tonebridge {
namespace {

using Commands = std::vector<TWinKeyerCommand>;
using Lines = std::vector<std::string>;

// One row is a whole settings file in small: the texts in, and the exact commands and log lines
// out. Both lists are compared whole, so a row also fails on a command or log line too many or in
// another order.
struct TCase {
  const char* what;
  // A map sorts by key name, so the order in which a row writes its keys is lost; the order of the
  // commands has to come from the parser.
  TKeyerSettingTexts texts;
  // Each entry is a command byte followed by its parameters, so {0x04, 12, 0} is command 04 with
  // lead 12 and tail 0.
  Commands commands;
  Lines log_lines;
};

// Builds the log line for an unusable value, with the value quoted as it was given.
// Refused("hang", "4", "0 to 3") gives: Keyer setting "hang = 4" not used: hang takes 0 to 3. The
// wording must match the parser's to the letter, as the rows compare full texts.
std::string Refused(const std::string& key, const std::string& value, const std::string& accepted) {
  return "Keyer setting \"" + key + " = " + value + "\" not used: " + key + " takes " + accepted;
}

// Register values are sums of bits. Mode: bug 0x30, swap 0x08, autospace 0x02 and contest spacing
// 0x01 make 0x3B. Pins: PTT 0x01, sidetone 0x02, key output 1 0x04 and output 2 0x08, with the
// hang time times 0x10, so hang 2 with both outputs and nothing else is 0x2C. Sidetone 600 takes n
// = 7, since 571 is 29 away and 666 is 66 away; 3000 lies 1000 from both 4000 and 2000 and takes n
// = 1; $320 is 800, n = 5. PTT times round half up: 14 ms gives 1, 15 ms gives 2, 2499 ms gives
// 250.
const TCase kCases[] = {
    {"nothing set sends nothing", {}, {}, {}},

    // The mode register, written whole: every bit from its key or its default (iambic B, no
    // swap, no autospace, no contest spacing; echoes off, watchdog on).
    {"mode iambic-b", {{"mode", "iambic-b"}}, {{0x0E, 0x00}}, {}},
    {"mode iambic-a", {{"mode", "iambic-a"}}, {{0x0E, 0x10}}, {}},
    {"mode ultimatic", {{"mode", "ultimatic"}}, {{0x0E, 0x20}}, {}},
    {"mode bug", {{"mode", "bug"}}, {{0x0E, 0x30}}, {}},
    {"words match without letter case", {{"mode", "Iambic-A"}}, {{0x0E, 0x10}}, {}},
    {"swap_paddles yes", {{"swap_paddles", "yes"}}, {{0x0E, 0x08}}, {}},
    {"autospace yes", {{"autospace", "YES"}}, {{0x0E, 0x02}}, {}},
    {"contest_spacing yes", {{"contest_spacing", "yes"}}, {{0x0E, 0x01}}, {}},
    {"a no alone still writes the whole register", {{"swap_paddles", "no"}}, {{0x0E, 0x00}}, {}},
    {"the whole mode register",
     {{"mode", "bug"}, {"swap_paddles", "yes"}, {"autospace", "yes"}, {"contest_spacing", "yes"}},
     {{0x0E, 0x3B}},
     {}},
    {"a mode that is not one of four",
     {{"mode", "iambic"}},
     {},
     {Refused("mode", "iambic", "iambic-b, iambic-a, ultimatic or bug")}},
    {"a bad key of the register takes its default when another is good",
     {{"mode", "straight"}, {"swap_paddles", "yes"}},
     {{0x0E, 0x08}},
     {Refused("mode", "straight", "iambic-b, iambic-a, ultimatic or bug")}},
    {"yes or no only",
     {{"swap_paddles", "true"}},
     {},
     {Refused("swap_paddles", "true", "yes or no")}},
    {"an empty value", {{"autospace", ""}}, {}, {Refused("autospace", "", "yes or no")}},

    // The pin configuration, written whole (defaults: PTT on, sidetone on, key output 1, no
    // hang time).
    {"ptt yes", {{"ptt", "yes"}}, {{0x09, 0x07}}, {}},
    {"ptt no", {{"ptt", "no"}}, {{0x09, 0x06}}, {}},
    {"sidetone off", {{"sidetone", "off"}}, {{0x09, 0x05}}, {}},
    {"sidetone on", {{"sidetone", "On"}}, {{0x09, 0x07}}, {}},
    {"key_output 1", {{"key_output", "1"}}, {{0x09, 0x07}}, {}},
    {"key_output 2", {{"key_output", "2"}}, {{0x09, 0x0B}}, {}},
    {"key_output both", {{"key_output", "both"}}, {{0x09, 0x0F}}, {}},
    {"hang 0", {{"hang", "0"}}, {{0x09, 0x07}}, {}},
    {"hang 3", {{"hang", "3"}}, {{0x09, 0x37}}, {}},
    {"the whole pin configuration",
     {{"ptt", "no"}, {"sidetone", "off"}, {"key_output", "both"}, {"hang", "2"}},
     {{0x09, 0x2C}},
     {}},
    {"key_output 3", {{"key_output", "3"}}, {}, {Refused("key_output", "3", "1, 2 or both")}},
    {"hang 4", {{"hang", "4"}}, {}, {Refused("hang", "4", "0 to 3")}},
    {"hang -1", {{"hang", "-1"}}, {}, {Refused("hang", "-1", "0 to 3")}},
    {"sidetone 1", {{"sidetone", "1"}}, {}, {Refused("sidetone", "1", "on or off")}},

    // Sidetone: the nearest of 4000/n Hz, n from 1 to 10.
    {"sidetone_hz 4000", {{"sidetone_hz", "4000"}}, {{0x01, 1}}, {}},
    {"sidetone_hz 400", {{"sidetone_hz", "400"}}, {{0x01, 10}}, {}},
    {"sidetone_hz 600 is nearest 571 Hz", {{"sidetone_hz", "600"}}, {{0x01, 7}}, {}},
    {"sidetone_hz 700 is nearest 666 Hz", {{"sidetone_hz", "700"}}, {{0x01, 6}}, {}},
    {"sidetone_hz 1000 exactly", {{"sidetone_hz", "1000"}}, {{0x01, 4}}, {}},
    {"a tie takes the higher tone", {{"sidetone_hz", "3000"}}, {{0x01, 1}}, {}},
    {"sidetone_hz in hex as the other integer settings",
     {{"sidetone_hz", "$320"}},
     {{0x01, 5}},
     {}},
    {"sidetone_hz 399",
     {{"sidetone_hz", "399"}},
     {},
     {Refused("sidetone_hz", "399", "400 to 4000")}},
    {"sidetone_hz 4001",
     {{"sidetone_hz", "4001"}},
     {},
     {Refused("sidetone_hz", "4001", "400 to 4000")}},
    {"sidetone_hz 600Hz",
     {{"sidetone_hz", "600Hz"}},
     {},
     {Refused("sidetone_hz", "600Hz", "400 to 4000")}},

    {"weight 10", {{"weight", "10"}}, {{0x03, 10}}, {}},
    {"weight 90", {{"weight", "90"}}, {{0x03, 90}}, {}},
    {"weight 9", {{"weight", "9"}}, {}, {Refused("weight", "9", "10 to 90")}},
    {"weight 91", {{"weight", "91"}}, {}, {Refused("weight", "91", "10 to 90")}},
    {"weight heavy", {{"weight", "heavy"}}, {}, {Refused("weight", "heavy", "10 to 90")}},

    // PTT lead and tail in 10 ms units, always sent together.
    {"ptt_lead_ms alone, tail 0", {{"ptt_lead_ms", "120"}}, {{0x04, 12, 0}}, {}},
    {"ptt_tail_ms alone, lead 0", {{"ptt_tail_ms", "40"}}, {{0x04, 0, 4}}, {}},
    {"both, rounded to 10 ms", {{"ptt_lead_ms", "14"}, {"ptt_tail_ms", "15"}}, {{0x04, 1, 2}}, {}},
    {"the longest", {{"ptt_lead_ms", "2500"}, {"ptt_tail_ms", "2499"}}, {{0x04, 250, 250}}, {}},
    {"ptt_lead_ms 2501",
     {{"ptt_lead_ms", "2501"}, {"ptt_tail_ms", "30"}},
     {{0x04, 0, 3}},
     {Refused("ptt_lead_ms", "2501", "0 to 2500")}},
    {"ptt_tail_ms -10", {{"ptt_tail_ms", "-10"}}, {}, {Refused("ptt_tail_ms", "-10", "0 to 2500")}},
    {"lead and tail with ptt no are sent and told",
     {{"ptt", "no"}, {"ptt_lead_ms", "50"}, {"ptt_tail_ms", "20"}},
     {{0x09, 0x06}, {0x04, 5, 2}},
     {"Keyer setting ptt_lead_ms and ptt_tail_ms have no effect with ptt = no: the keyer keys "
      "no PTT"}},
    {"lead alone with ptt no",
     {{"ptt", "no"}, {"ptt_lead_ms", "50"}},
     {{0x09, 0x06}, {0x04, 5, 0}},
     {"Keyer setting ptt_lead_ms has no effect with ptt = no: the keyer keys no PTT"}},
    {"tail alone with ptt no",
     {{"ptt", "NO"}, {"ptt_tail_ms", "50"}},
     {{0x09, 0x06}, {0x04, 0, 5}},
     {"Keyer setting ptt_tail_ms has no effect with ptt = no: the keyer keys no PTT"}},

    {"farnsworth off", {{"farnsworth", "off"}}, {{0x0D, 0}}, {}},
    {"farnsworth OFF", {{"farnsworth", "OFF"}}, {{0x0D, 0}}, {}},
    {"farnsworth 10", {{"farnsworth", "10"}}, {{0x0D, 10}}, {}},
    {"farnsworth 99", {{"farnsworth", "99"}}, {{0x0D, 99}}, {}},
    {"farnsworth 9", {{"farnsworth", "9"}}, {}, {Refused("farnsworth", "9", "off or 10 to 99")}},
    {"farnsworth 0", {{"farnsworth", "0"}}, {}, {Refused("farnsworth", "0", "off or 10 to 99")}},
    {"farnsworth 100",
     {{"farnsworth", "100"}},
     {},
     {Refused("farnsworth", "100", "off or 10 to 99")}},

    {"every key, in the fixed order",
     {{"farnsworth", "25"},
      {"ptt_tail_ms", "30"},
      {"ptt_lead_ms", "100"},
      {"weight", "55"},
      {"sidetone_hz", "800"},
      {"hang", "1"},
      {"key_output", "2"},
      {"sidetone", "off"},
      {"ptt", "yes"},
      {"contest_spacing", "no"},
      {"autospace", "yes"},
      {"swap_paddles", "yes"},
      {"mode", "iambic-a"}},
     {{0x0E, 0x1A}, {0x09, 0x19}, {0x01, 5}, {0x03, 55}, {0x04, 10, 3}, {0x0D, 25}},
     {}},
    {"every bad value logged once, in key order",
     {{"mode", "x"},
      {"swap_paddles", "x"},
      {"autospace", "x"},
      {"contest_spacing", "x"},
      {"ptt", "x"},
      {"sidetone", "x"},
      {"key_output", "x"},
      {"hang", "x"},
      {"sidetone_hz", "x"},
      {"weight", "x"},
      {"ptt_lead_ms", "x"},
      {"ptt_tail_ms", "x"},
      {"farnsworth", "x"}},
     {},
     {Refused("mode", "x", "iambic-b, iambic-a, ultimatic or bug"),
      Refused("swap_paddles", "x", "yes or no"), Refused("autospace", "x", "yes or no"),
      Refused("contest_spacing", "x", "yes or no"), Refused("ptt", "x", "yes or no"),
      Refused("sidetone", "x", "on or off"), Refused("key_output", "x", "1, 2 or both"),
      Refused("hang", "x", "0 to 3"), Refused("sidetone_hz", "x", "400 to 4000"),
      Refused("weight", "x", "10 to 90"), Refused("ptt_lead_ms", "x", "0 to 2500"),
      Refused("ptt_tail_ms", "x", "0 to 2500"), Refused("farnsworth", "x", "off or 10 to 99")}},
};

// The checks are EXPECT, not ASSERT, so one bad row does not hide the rows after it, and the row's
// text tells which one failed.
TEST(KeyerSettingsTest, TextsGiveCommandsAndLogLines) {
  for (const TCase& c : kCases) {
    const TKeyerSettings settings = ParseKeyerSettings(c.texts);
    EXPECT_EQ(settings.commands, c.commands) << c.what;
    EXPECT_EQ(settings.log_lines, c.log_lines) << c.what;
  }
}

TEST(KeyerSettingsTest, TheKeyListNamesEveryKeyTheParserReads) {
  // Whoever reads the file hands over exactly these keys: each must reach a command.
  for (const std::string_view key : kKeyerSettingKeys) {
    // The value x is unusable for every key, so a key that the parser reads answers with exactly
    // one log line. A listed key that gives none was not read. This is also where knob, on_air_log
    // and paddle_echo are tried, which no row of the table sets.
    EXPECT_EQ(ParseKeyerSettings({{std::string(key), "x"}}).log_lines.size(), 1u) << key;
  }
}

using namespace std::chrono_literals;
using namespace test_support::line_call;
using KeyerSettingsWireTest = WinKeyerWireTest;

// Checks the sending alone: the commands are given ready made instead of coming from the parser.
// The record must show the settings straight after the open's speed, and the same again on a
// second open.
TEST_F(KeyerSettingsWireTest, EachCommandAfterTheOpenSpeedOneWritePerByte) {
  keyer_->Speed = 28;
  keyer_->KeyerSettings = {{0x0E, 0x18}, {0x09, 0x05}, {0x04, 10, 3}};
  // The trace is wanted for the first open only, so debug mode is on just while standard output is
  // captured.
  keyer_->DebugMode = true;
  testing::internal::CaptureStdout();
  keyer_->Open();
  keyer_->DebugMode = false;
  const std::string trace = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(keyer_->Active);
  TLineRecord expected = OpenRecord(28);
  // Each byte is a write of its own because SendSettings puts the commands on the line byte by
  // byte; the three commands make seven writes, not three.
  expected.insert(expected.end(), {Write(0x0E), Write(0x18), Write(0x09), Write(0x05), Write(0x04),
                                   Write(10), Write(3)});
  ExpectRecord(expected);
  // Searching for the four lines as one string also proves their order and that nothing is traced
  // between them. Parameters are traced in hex, so the lead of 10 shows as 0A.
  EXPECT_NE(trace.find("Speed: 28\nKeyer setting: 0E 18\nKeyer setting: 09 05\n"
                       "Keyer setting: 04 0A 03\n"),
            std::string::npos)
      << trace;

  // Every open sends them again: the keyer may have been unplugged and lost them.
  keyer_->Open();
  ASSERT_TRUE(keyer_->Active);
  // Opening an active keyer closes it first: the host close 00 03 is written and drained before
  // the port is closed, and only then does the new exchange start.
  TLineRecord again = {Write(0x00), Write(0x03), Drain(), Close()};  // the close before it
  const TLineRecord reopen = OpenRecord(28);
  again.insert(again.end(), reopen.begin(), reopen.end());
  again.insert(again.end(), {Write(0x0E), Write(0x18), Write(0x09), Write(0x05), Write(0x04),
                             Write(10), Write(3)});
  // This comparison starts at the close, without the entries of the first open.
  ExpectRecord(again, "the reopen");
}

// A line that never answers the echo test makes the open end before the speed, and the settings
// are sent only after the speed.
TEST_F(KeyerSettingsWireTest, AFailedOpenSendsNoSettings) {
  auto line = std::make_unique<TRecordingSerialLine>();
  // The keyer takes ownership of the line below, so the reference is taken first. Moving the
  // unique_ptr leaves the line object where it is, and the reference holds for as long as the
  // keyer keeps the line.
  TRecordingSerialLine& silent = *line;
  // The clock is fetched through the reference, not through the pointer being moved from, so the
  // order in which the arguments are evaluated does not matter.
  TCWKeying keyer(std::move(line), silent.Time());
  keyer.Device = kDevice;
  keyer.KeyerSettings = {{0x03, 55}};
  keyer.Open();
  EXPECT_FALSE(keyer.Active);
  // The bytes are compared whole, so a trailing 03 37 from the weight setting would fail the test.
  EXPECT_EQ(silent.Written(), FailedOpenBytes());
}

using KeyerSettingsOnTheSimulatorTest = SimulatedKeyerTest;

// Takes texts all the way: the parser makes commands, the open sends them, and the simulated keyer
// must end up with the matching register values.
TEST_F(KeyerSettingsOnTheSimulatorTest, EveryKeySetReachesTheKeyersSettings) {
  const TKeyerSettings settings = ParseKeyerSettings({{"mode", "ultimatic"},
                                                      {"swap_paddles", "yes"},
                                                      {"autospace", "no"},
                                                      {"contest_spacing", "yes"},
                                                      {"ptt", "no"},
                                                      {"sidetone", "on"},
                                                      {"key_output", "2"},
                                                      {"hang", "1"},
                                                      {"sidetone_hz", "1300"},
                                                      {"weight", "35"},
                                                      {"ptt_lead_ms", "250"},
                                                      {"ptt_tail_ms", "1000"},
                                                      {"farnsworth", "18"}});
  keyer_.Speed = 26;
  keyer_.KeyerSettings = settings.commands;
  keyer_.Open();
  ASSERT_TRUE(keyer_.Active);
  Bytes expected = OpenBytes(26);
  for (const TWinKeyerCommand& command : settings.commands) {
    expected.insert(expected.end(), command.begin(), command.end());
  }
  // This stops the test unless all bytes have arrived; the simulator's settings read below would
  // otherwise be compared half set.
  ASSERT_EQ(ReceivedAtLeast(expected.size()), expected);

  // Starting from the stored settings keeps every field that the open does not set at the
  // simulator's own value, so an unexpected change there shows too.
  WinKeyerSettings keyer = sim_.StoredSettings();
  keyer.speed = 26;
  // 0x20 + 0x08 + 0x01; autospace = no adds nothing.
  keyer.mode = 0x29;   // ultimatic, paddles swapped, contest spacing; echoes off, watchdog on
  // 0x10 + 0x08 + 0x02; the PTT bit 0x01 stays clear.
  keyer.pins = 0x1A;   // hang 1, key output 2, sidetone, no PTT
  // 1300 is 33 away from 4000/3, but 300 away from 4000/4.
  keyer.sidetone = 3;  // 1333 Hz
  keyer.weight = 35;
  // 250 ms in units of 10 ms. Lead and tail are sent although ptt = no leaves them without effect.
  keyer.ptt_lead = 25;
  keyer.ptt_tail = 100;
  keyer.farnsworth = 18;
  EXPECT_EQ(sim_.Settings().Describe(), keyer.Describe());
}

}  // namespace
}  // namespace tonebridge
