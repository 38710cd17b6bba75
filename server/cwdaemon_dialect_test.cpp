/*
 * Feeds single datagram messages to the cwdaemon dialect and compares everything they cause with a
 * table of expected events. Keyer calls and log lines go into one list, so their order relative to
 * each other is checked as well as their content. Each message meets a fresh recorder, which means
 * no case depends on an earlier one. The last test leaves messages aside and checks how the
 * dialect setting is parsed and read from an ini file.
 */
#include "server/cwdaemon_dialect.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keyer/winkeyer_units.h"
#include "platform/ini_store.h"
#include "tests/server/message_cases.h"
#include "tests/server/recording_cwdaemon_keyer.h"
#include "tests/support/temp_dir.h"

namespace tonebridge {
namespace {

using namespace std::string_literals;
using test_support::Events;
using TRecorder = test_support::TRecordingCwdaemonKeyer;

// A reply asked for in one case cannot turn up in the next, because the recorder lives only for
// this call. Sequences of messages therefore cannot be tested through this helper.
Events Interpret(std::string_view message) {
  TRecorder recorder;
  // The prefix tells a log line from a keyer call in the shared list. For "#^" the list is the
  // AskReply call first, then "log Left out 1 character with no Morse code".
  InterpretCwdaemonMessage(message, recorder,
                           [&](const std::string& line) { recorder.Add("log " + line); });
  return recorder.events;
}

using test_support::Esc;

// Each case pairs a message with its whole list of events, so an extra log line matters as much as
// a missing call. An empty list means the message must do nothing.
void CheckAll(const std::vector<test_support::TMessageCase>& cases) {
  test_support::CheckMessages(cases, Interpret);
}

// Only trailing CR and LF count as the line end: "cq\rtest\n\n" loses both LFs silently, while the
// CR inside is counted as one dropped character. An ESC makes a request only as the first byte, so
// after "CQ" it is dropped and the 4 is keyed. When nothing is left to key, as with "\x80\t",
// there is no SendText, just the count.
TEST(CwdaemonDialect, TextIsOneUnitWithoutTheBytesTheKeyerCannotKey) {
  // The s suffix keeps the bytes after an embedded NUL, which a plain literal would lose on
  // conversion. "CQ\x1b" and "4" are separate literals because a hex escape would take the 4 as
  // another digit.
  CheckAll({
      {"cq de test <", {"SendText cq de test <", "log Sending ...cq de test <"}},
      {"cq+tu--k", {"SendText cq+tu--k", "log Sending ...cq+tu--k"}},
      {"d~l~2", {"SendText d~l~2", "log Sending ...d~l~2"}},
      {"*=<(!&>", {"SendText *=<(!&>", "log Sending ...*=<(!&>"}},
      {".,?/'\":;@)", {"SendText .,?/'\":;@)", "log Sending ....,?/'\":;@)"}},
      // A byte with no Morse code is dropped alone; the rest of the message is keyed.
      {"TU[73]#",
       {"SendText TU73", "log Sending ...TU73", "log Left out 3 characters with no Morse code"}},
      // A NUL ends the request, as cwdaemon reads it: what follows is not looked at.
      {"A\0B"s, {"SendText A", "log Sending ...A"}},
      {"cq test\r\n", {"SendText cq test", "log Sending ...cq test"}},  // its line end goes
      {"cq\rtest\n\n",
       {"SendText cqtest", "log Sending ...cqtest", "log Left out 1 character with no Morse code"}},
      {"\x80\t", {"log Left out 2 characters with no Morse code"}},
      {"CQ\x1b"
       "4",
       {"SendText CQ4", "log Sending ...CQ4", "log Left out 1 character with no Morse code"}},
      {"", {}},
  });
}

// Only the first '^' counts: in "a#b^c^" the c is never looked at. The reply is copied before
// unkeyable bytes are filtered out, so "ab" is keyed but "a#b" and a line end go back. In "#^" the
// filter leaves no text, which turns the same reply into an AskReply.
TEST(CwdaemonDialect, CaretEndsTheTextAndAsksForItsReply) {
  CheckAll({
      {"e^x", {"SendText e reply \"e\\x0D\\x0A\"", "log Sending ...e"}},
      {"ab^", {"SendText ab reply \"ab\\x0D\\x0A\"", "log Sending ...ab"}},
      // The reply is the text as it came. With nothing keyed before the '^' the reply waits
      // for the next text, as an ESC 'h' does (so cwdaemon sends "\r\n" after the next text).
      {"a#b^c^",
       {"SendText ab reply \"a#b\\x0D\\x0A\"", "log Sending ...ab",
        "log Left out 1 character with no Morse code"}},
      {"^", {"AskReply \"\\x0D\\x0A\""}},
      {"^cq", {"AskReply \"\\x0D\\x0A\""}},
      {"#^", {"AskReply \"#\\x0D\\x0A\"", "log Left out 1 character with no Morse code"}},
  });
}

// The first character after the ESC is the request and the rest its value, so "225" asks for speed
// 25 and "20x14" has the value "0x14", which is refused at the x. Value 4 is accepted but raised
// to 5. "\t+020\r\n" gives 20: the line end is cut, the tab skipped, the sign taken and the
// leading zero read as decimal. A trailing space is neither digit nor line end, so "20 " is
// refused.
TEST(CwdaemonDialect, SpeedAndAbortAndReset) {
  // Speed logs before it calls the keyer, unlike the other settings. The 33 nines do not overflow:
  // the number is held at 1,000,000,000, which the range check then refuses.
  CheckAll({
      {Esc("225"), {"log Setting speed to 25 WPM", "SetSpeed 25"}},
      {Esc("260"), {"log Setting speed to 60 WPM", "SetSpeed 60"}},
      {Esc("25"), {"log Setting speed to 5 WPM", "SetSpeed 5"}},
      {Esc("24"), {"log Setting speed to 5 WPM", "SetSpeed 5"}},  // the WinKeyer's lowest
      {Esc("2 20"), {"log Setting speed to 20 WPM", "SetSpeed 20"}},
      {Esc("2\t+020\r\n"), {"log Setting speed to 20 WPM", "SetSpeed 20"}},
      {Esc("220\0x"s), {"log Setting speed to 20 WPM", "SetSpeed 20"}},
      {Esc("23"), {"log Refused speed \"3\": a whole number 4 to 60 is accepted"}},
      {Esc("261"), {"log Refused speed \"61\": a whole number 4 to 60 is accepted"}},
      {Esc("2125"), {"log Refused speed \"125\": a whole number 4 to 60 is accepted"}},
      {Esc("2"), {"log Refused speed \"\": a whole number 4 to 60 is accepted"}},
      {Esc("220 "), {"log Refused speed \"20 \": a whole number 4 to 60 is accepted"}},
      {Esc("20x14"), {"log Refused speed \"0x14\": a whole number 4 to 60 is accepted"}},
      {Esc("24.5"), {"log Refused speed \"4.5\": a whole number 4 to 60 is accepted"}},
      {Esc("2-"), {"log Refused speed \"-\": a whole number 4 to 60 is accepted"}},
      // A value is shown in one line of its own: no byte of it starts another, at most 32 bytes.
      {Esc("2\03312\nKeyer is online"),
       {"log Refused speed \"\\x1B12\\x0AKeyer is online\": a whole number 4 to 60 is accepted"}},
      {Esc("2\"5\\"), {"log Refused speed \"\\\"5\\\\\": a whole number 4 to 60 is accepted"}},
      {Esc("2" + std::string(33, '9')),
       {"log Refused speed \"" + std::string(32, '9') +
        "...\": a whole number 4 to 60 is accepted"}},
      {Esc("4"), {"StopSending", "log Sending stopped"}},
      {Esc("4CQ"), {"StopSending", "log Sending stopped"}},
      {Esc("0"),
       {"StopSending, reply dropped", "Reset",
        "log Reset: sending stopped, the start speed and the keyer settings again"}},
      {Esc(""), {}},
  });
}

// A contest logger ends every request with a NUL: it leaves no log line, and nothing after it
// counts, in text and in escape requests alike (as cwdaemon 0.10.2 reads "ek\0zz": e and k).
TEST(CwdaemonDialect, ANulEndsTheRequest) {
  // The cut at the NUL comes before the line end is removed; the other way round, "cq\r\n\0zz"
  // would keep its CR LF and log two dropped characters. A '^' after the NUL asks for nothing, and
  // an ESC directly before it leaves no request at all. Strings such as "2\0"s + "25" are joined
  // at run time, since "\025" in one literal would be a single octal escape.
  CheckAll({
      {Esc("226\0"s), {"log Setting speed to 26 WPM", "SetSpeed 26"}},
      {Esc("7-830\0"s), {"log Refused weight \"-830\": a whole number -50 to 50 is accepted"}},
      {Esc("30\0"s), {"SetTone 0", "log Sidetone off"}},
      {Esc("b1\0"s), {"log Ignored a request for the SSB way (ESC b)"}},
      {Esc("a0\0"s), {"SetPtt off", "log PTT off"}},
      {Esc("0\0"s),
       {"StopSending, reply dropped", "Reset",
        "log Reset: sending stopped, the start speed and the keyer settings again"}},
      {"test OK1ZZZ test\0"s, {"SendText test OK1ZZZ test", "log Sending ...test OK1ZZZ test"}},
      {"ek\0zz"s, {"SendText ek", "log Sending ...ek"}},
      {"ek\0\x80\x80"s, {"SendText ek", "log Sending ...ek"}},
      {"cq\r\n\0zz"s, {"SendText cq", "log Sending ...cq"}},
      {"e\0^"s, {"SendText e", "log Sending ...e"}},
      {"e^\0x"s, {"SendText e reply \"e\\x0D\\x0A\"", "log Sending ...e"}},
      {Esc("2\0"s + "25"), {"log Refused speed \"\": a whole number 4 to 60 is accepted"}},
      {Esc("hab\0cd"s),
       {"AskReply \"hab\\x0D\\x0A\"", "log A reply is asked for after the next text"}},
      {Esc("4\0"s), {"StopSending", "log Sending stopped"}},
      {"\x1b\0"s + "4", {}},
      {"\0"s + "cq", {}},
  });
}

// Out of range values are refused, except a PTT delay above 50, which is lowered to 50 and logged
// with the value as it came. A leading LF is skipped as white space, so "d\n999" is still 999.
// Tune 0 is valid and logged but makes no keyer call, as Tune takes 1 to 10. An 'h' without a
// value still asks for the reply "h" and a line end.
TEST(CwdaemonDialect, KeyerSettings) {
  CheckAll({
      {Esc("3800"), {"SetTone 800", "log Setting tone to 800 Hz"}},
      {Esc("30"), {"SetTone 0", "log Sidetone off"}},
      {Esc("34000"), {"SetTone 4000", "log Setting tone to 4000 Hz"}},
      {Esc("31"), {"SetTone 1", "log Setting tone to 1 Hz"}},
      {Esc("34001"), {"log Refused tone \"4001\": a whole number 0 to 4000 is accepted"}},
      {Esc("3-1"), {"log Refused tone \"-1\": a whole number 0 to 4000 is accepted"}},
      {Esc("7-50"), {"SetWeight -50", "log Setting weight to -50"}},
      {Esc("750"), {"SetWeight 50", "log Setting weight to 50"}},
      {Esc("751"), {"log Refused weight \"51\": a whole number -50 to 50 is accepted"}},
      {Esc("7"), {"log Refused weight \"\": a whole number -50 to 50 is accepted"}},
      {Esc("d0"), {"SetPttDelay 0", "log Setting PTT delay to 0 ms"}},
      {Esc("d50"), {"SetPttDelay 50", "log Setting PTT delay to 50 ms"}},
      {Esc("d999"), {"SetPttDelay 50", "log Setting PTT delay to 50 ms (999 asked, 50 at most)"}},
      {Esc("d\n999"),
       {"SetPttDelay 50", "log Setting PTT delay to 50 ms (\\x0A999 asked, 50 at most)"}},
      {Esc("d-1"), {"log Refused PTT delay \"-1\": a whole number 0 to 50 is accepted"}},
      {Esc("d"), {"log Refused PTT delay \"\": a whole number 0 to 50 is accepted"}},
      {Esc("a1"), {"SetPtt on", "log PTT on"}},
      {Esc("a2"), {"SetPtt on", "log PTT on"}},
      {Esc("a0"), {"SetPtt off", "log PTT off"}},
      {Esc("a"), {"log Refused PTT \"\": a whole number is accepted (0 off, else on)"}},
      {Esc("c2"), {"Tune 2", "log Tuning for 2 s"}},
      {Esc("c10"), {"Tune 10", "log Tuning for 10 s"}},
      {Esc("c0"), {"log Tuning for 0 s"}},
      {Esc("c11"), {"log Refused tune \"11\": a whole number 0 to 10 is accepted"}},
      {Esc("c-1"), {"log Refused tune \"-1\": a whole number 0 to 10 is accepted"}},
      {Esc("hcat"),
       {"AskReply \"hcat\\x0D\\x0A\"", "log A reply is asked for after the next text"}},
      {Esc("h"), {"AskReply \"h\\x0D\\x0A\"", "log A reply is asked for after the next text"}},
  });
}

// The request character alone decides, so any value after it is ignored and not shown in the log.
// Unknown requests such as 'z' and '1' leave no log line, unlike the listed ones.
TEST(CwdaemonDialect, RequestsThatNeverAct) {
  CheckAll({
      {Esc("5"), {"log Ignored a request to end the program (ESC 5)"}},
      {Esc("6"), {"log Ignored a request for word mode (ESC 6)"}},
      {Esc("8/dev/ttyS0"), {"log Ignored a request to change the keying device (ESC 8)"}},
      {Esc("96789"), {"log Ignored a request to change the command port (ESC 9)"}},
      {Esc("b1"), {"log Ignored a request for the SSB way (ESC b)"}},
      {Esc("e1000"), {"log Ignored a request for the band switch output (ESC e)"}},
      {Esc("fa"), {"log Ignored a request to change the sound system (ESC f)"}},
      {Esc("g50"), {"log Ignored a request to change the sound volume (ESC g)"}},
      {Esc("z"), {}},
      {Esc("1"), {}},
  });
}

TEST(CwdaemonDialect, TheSwitchAndItsSetting) {
  // The match is exact, including case.
  EXPECT_EQ(ParseDialect("tonebridge"), TDialect::kTonebridge);
  EXPECT_EQ(ParseDialect("cwdaemon"), TDialect::kCwdaemon);
  EXPECT_EQ(ParseDialect("CWdaemon"), std::nullopt);
  EXPECT_EQ(ParseDialect(""), std::nullopt);

  test_support::TTempDir dir;
  const std::string path = dir.File("t.cfg");
  // Rewrites the same file and opens a new store for each read, so every call sees just the
  // contents it was given.
  const auto read = [&](const std::string& contents, std::string* problem) {
    test_support::WriteFile(path, contents);
    return ReadDialect(TIniStore(path), problem);
  };
  // Shared by the reads below. ReadDialect writes to it only for a bad value and never clears it,
  // so the check for an empty string has to come before the read of "cw".
  std::string problem;
  // With no [Keyer] section the store returns the default "tonebridge", which parses like a
  // written value and reports no problem.
  EXPECT_EQ(read("[Main]\nport=6789\n", &problem), TDialect::kTonebridge);
  EXPECT_EQ(read("[Keyer]\ndialect=cwdaemon\n", &problem), TDialect::kCwdaemon);
  EXPECT_EQ(problem, "");
  EXPECT_EQ(read("[Keyer]\ndialect=tonebridge\n", &problem), TDialect::kTonebridge);
  // The result is the same as for a valid "tonebridge"; only the problem line shows that the value
  // was rejected.
  EXPECT_EQ(read("[Keyer]\ndialect=cw\n", &problem), TDialect::kTonebridge);
  EXPECT_EQ(problem, "[Keyer] dialect = cw: tonebridge or cwdaemon is accepted; tonebridge it is");
}

}  // namespace
}  // namespace tonebridge
