// What the WinKeyer does after the open, on a recording serial line with a fake clock: text
// paced at one byte per line time, held while the keyer says XOFF, never split by a command;
// abort and speed that never wait; break-in; the bound on waiting text; a line that fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "tests/keyer/winkeyer_wire_fixture.h"

namespace tonebridge {
namespace {

using namespace std::chrono_literals;
using namespace test_support::line_call;
using Kind = TKeyerReport::Kind;

constexpr auto kByteTime = TWinKeyerBackend::kByteTime;

class WinKeyerFlowTest : public WinKeyerWireTest {
 protected:
  // The keyer outlives reports_ (it belongs to the base): it must not report into it as it
  // closes.
  ~WinKeyerFlowTest() override { keyer_->OnReport = nullptr; }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(OpenPastTheExchange());
    keyer_->OnReport = [this](const TKeyerReport& report) { reports_.push_back(report); };
  }

  // Text handed over the way the interpreter does it: one character per call.
  void Send(const std::string& text) {
    for (const char c : text) keyer_->SendText(std::string(1, c));
  }
  // The next deadline, and its timer.
  void TickAtDeadline() {
    const std::optional<KeyerClock::time_point> due = keyer_->Deadline();
    ASSERT_TRUE(due.has_value()) << "nothing waits";
    TickAt(*due);
  }

  std::vector<TKeyerReport> reports_;
};

TEST_F(WinKeyerFlowTest, FirstByteGoesAtOnceTheNextAfterItsLineTime) {
  Send("CQ");
  ExpectRecord({Write(0x43)}, "on a quiet line the first byte goes at once");
  const KeyerClock::time_point free = line_->Now() + kByteTime;
  EXPECT_EQ(keyer_->Deadline(), free);
  TickAt(free - 1us);
  ExpectRecord({}, "not before the C has had its line time");
  TickAt(free);
  ExpectRecord({Write(0x51)});
  EXPECT_EQ(keyer_->Deadline(), std::nullopt) << "no timer while nothing waits";

  line_->AdvanceTo(line_->Now() + kByteTime);
  Send("E");
  ExpectRecord({Write(0x45)}, "a line quiet for a byte's time takes the next message at once");
}

TEST_F(WinKeyerFlowTest, LateWakeUpsDoNotStretchThePaceAndAStallCausesNoBurst) {
  Send("CQ TEST");
  ExpectRecord({Write('C')});
  // The timer fires late, by up to nearly a byte time: each byte is due one byte time after the
  // one before was due, not after it was written, so the lateness does not add up.
  KeyerClock::time_point due = line_->Now() + kByteTime;
  const std::chrono::microseconds lates[] = {1ms, 5ms, kByteTime - 1us, 0us};
  const char next[] = {'Q', ' ', 'T', 'E'};
  for (size_t i = 0; i < std::size(lates); ++i) {
    ASSERT_EQ(keyer_->Deadline(), due) << "byte " << i;
    TickAt(due + lates[i]);
    ExpectRecord({Write(next[i])}, "one byte per tick");
    due += kByteTime;
  }
  // A stall of several byte times: the line stood idle; one byte goes, and the next after its
  // own line time, not a burst to catch up.
  ASSERT_EQ(keyer_->Deadline(), due);
  TickAt(due + 3 * kByteTime);
  ExpectRecord({Write('S')}, "no burst after a stall");
  EXPECT_EQ(keyer_->Deadline(), line_->Now() + kByteTime);
  TickAtDeadline();
  ExpectRecord({Write('T')});
}

TEST_F(WinKeyerFlowTest, XoffHoldsTextAndAsksForTheStatusUntilItClears) {
  Send("CQ");
  ExpectRecord({Write(0x43)});
  const KeyerClock::time_point xoff_at = line_->Now();
  KeyerSays({0xC5});  // XOFF (the keyer keys: busy)
  TickAt(line_->Now() + 10 * kByteTime);
  ExpectRecord({Read(0xC5)}, "the Q waits while the keyer's buffer is full");

  // A status byte may be lost: after 2 s of XOFF the keyer is asked, then once a second.
  EXPECT_EQ(keyer_->Deadline(), xoff_at + 2s);
  TickAtDeadline();
  ExpectRecord({Write(0x15)});
  EXPECT_EQ(keyer_->Deadline(), xoff_at + 3s);
  TickAtDeadline();
  ExpectRecord({Write(0x15)});

  KeyerSays({0xC4});  // busy, XOFF clear
  EXPECT_EQ(keyer_->Deadline(), line_->Now() + kByteTime) << "after the status request's time";
  TickAtDeadline();
  ExpectRecord({Read(0xC4), Write(0x51)}, "the text goes on when XOFF clears");
  EXPECT_EQ(keyer_->Deadline(), std::nullopt);
}

TEST_F(WinKeyerFlowTest, AUnitIsNeverSplitByXoffOrByACommand) {
  Send("?A");
  ExpectRecord({Write(0x1B)});
  KeyerSays({0xC5});
  for (int i = 0; i < 4; ++i) TickAt(line_->Now() + kByteTime);
  ExpectRecord({Read(0xC5), Write(0x55), Write(0x44)},
               "the merge's letters follow its 1B; XOFF holds the A after them");
  KeyerSays({0xC0});
  ExpectRecord({Read(0xC0), Write(0x41)});

  // A command first writes the rest of a unit that has begun: the keyer would take it as the
  // merge's letter otherwise.
  line_->AdvanceTo(line_->Now() + kByteTime);
  Send(".+");
  ExpectRecord({Write(0x1B)});
  keyer_->StopSending();
  ExpectRecord({Write(0x5A), Write(0x4D), Write(0x0A)});
  EXPECT_EQ(keyer_->Deadline(), std::nullopt) << "the speed step was dropped with the abort";
}

TEST_F(WinKeyerFlowTest, AbortGoesAtOnceAndDropsTheWaitingText) {
  Send("CQ TEST");
  keyer_->StopSending();
  ExpectRecord({Write(0x43), Write(0x0A)}, "at most one byte stands before the 0A");
  EXPECT_EQ(keyer_->Deadline(), std::nullopt);
  TickAt(line_->Now() + 1s);
  ExpectRecord({});
  EXPECT_TRUE(reports_.empty()) << "an abort is asked for: nothing to report";

  KeyerSays({0xC5});  // an abort is never held, not even by XOFF
  keyer_->StopSending();
  ExpectRecord({Read(0xC5), Write(0x0A)});
}

TEST_F(WinKeyerFlowTest, SpeedCommandDoesNotWaitBehindText) {
  Send("CQ");
  keyer_->SetSpeed(30);
  ExpectRecord({Write(0x43), Drain(), Write(0x02), Write(30), Pause(50ms)});
  TickAtDeadline();
  ExpectRecord({Write(0x51)}, "the text goes on after it");
}

// The pause after a speed command is kept by the loop: within it nothing else is written, a
// second speed command and text wait in order, and an abort goes at once.
TEST_F(WinKeyerFlowTest, SpeedPauseHoldsTheNextSpeedAndTextButNotAnAbort) {
  keyer_->SetSpeed(30);
  ExpectRecord({Drain(), Write(0x02), Write(30), Pause(50ms)}, "the pause is where it begins");
  const KeyerClock::time_point pause_end = line_->Now() + 50ms;
  keyer_->SetSpeed(32);
  Send("TU");
  ExpectRecord({}, "nothing within the pause");
  EXPECT_EQ(keyer_->Deadline(), pause_end) << "the loop keeps the pause";
  TickAt(pause_end - 1us);
  ExpectRecord({});
  TickAt(pause_end);
  ExpectRecord({Drain(), Write(0x02), Write(32), Pause(50ms)}, "the next speed, then its pause");
  EXPECT_EQ(keyer_->Deadline(), pause_end + 50ms);
  TickAtDeadline();
  ExpectRecord({Write('T')}, "the text after both pauses");
  TickAtDeadline();
  ExpectRecord({Write('U')});
  EXPECT_EQ(keyer_->Speed, 32);

  // An abort within the pause: at once. The text waiting is dropped, the waiting speed
  // commands collapse into the last, which goes once the pause is over.
  line_->AdvanceTo(line_->Now() + 1s);
  Send("CQ TEST");
  keyer_->SetSpeed(20);
  keyer_->SetSpeed(22);
  keyer_->SetSpeed(24);
  keyer_->SetSpeed(26);
  keyer_->StopSending();
  ExpectRecord({Write('C'), Drain(), Write(0x02), Write(20), Pause(50ms), Write(0x0A)},
               "the abort does not wait for the pause");
  EXPECT_EQ(keyer_->Deadline(), line_->Now() + 50ms);
  TickAtDeadline();
  ExpectRecord({Drain(), Write(0x02), Write(26), Pause(50ms)}, "only the last speed, after 0A");
  EXPECT_EQ(keyer_->Deadline(), std::nullopt) << "no text left";
  EXPECT_EQ(keyer_->Speed, 26) << "the speed stored is the speed the keyer has";
  EXPECT_TRUE(reports_.empty()) << "an abort is asked for: nothing to report";

  // A host close within the pause goes at once too, and the waiting speed with it.
  keyer_->SetSpeed(28);
  keyer_->SetSpeed(29);
  keyer_->Close();
  ExpectRecord({Write(0x00), Write(0x03), Drain(), Close()}, "nothing after 02 1A but the close");
}

// An XOFF reported before an abort or a break-in tells of a buffer that is empty after it.
TEST_F(WinKeyerFlowTest, XoffFromBeforeAnAbortOrABreakInDoesNotHoldAfterIt) {
  Send("CQ TEST");
  KeyerSays({0xC5});  // XOFF, busy
  keyer_->StopSending();
  ExpectRecord({Write('C'), Read(0xC5), Write(0x0A)});
  line_->AdvanceTo(line_->Now() + 2 * kByteTime - 1us);
  KeyerSays({0xC1});  // on its way before the keyer took the 0A in
  line_->AdvanceTo(line_->Now() + kByteTime);
  Send("T");
  ExpectRecord({Read(0xC1), Write('T')}, "the text after the abort goes");

  line_->AdvanceTo(line_->Now() + 1s);
  Send("CQ");
  KeyerSays({0xC5});
  KeyerSays({0xC7});  // the paddles, the XOFF still set
  reports_.clear();
  line_->AdvanceTo(line_->Now() + 1s);
  Send("DE");
  ExpectRecord({Write('C'), Read(0xC5), Read(0xC7), Write('D')},
               "the text after the break-in goes");
}

// A keyer that says XOFF while it keys nothing may report a stale XOFF: it is asked, and if it
// says the same again, the next unit goes. Held behind XOFF while busy, text waits as before.
TEST_F(WinKeyerFlowTest, StaleXoffIsAskedAboutAndPassedOneUnitAtATime) {
  Send("AB");
  ExpectRecord({Write('A')});
  KeyerSays({0xC5});  // XOFF, busy: wait
  TickAt(line_->Now() + 10 * kByteTime);
  ExpectRecord({Read(0xC5)}, "busy behind XOFF: the text waits");

  KeyerSays({0xC1});  // XOFF, not busy
  ExpectRecord({Read(0xC1), Write(0x15)}, "asked at once");
  const KeyerClock::time_point asked = line_->Now();
  line_->AdvanceTo(asked + 2 * kByteTime - 1us);
  KeyerSays({0xC1});
  ExpectRecord({Read(0xC1)}, "too soon to answer the request: not counted");
  line_->AdvanceTo(asked + 2 * kByteTime);
  KeyerSays({0xC1});
  ExpectRecord({Read(0xC1), Write('B')}, "stale: the next unit goes");

  // The same, but the answer says busy: the text waits as today.
  Send("CD");
  KeyerSays({0xC1});
  ExpectRecord({Read(0xC1), Write(0x15)});
  line_->AdvanceTo(line_->Now() + 3 * kByteTime);
  KeyerSays({0xC5});
  TickAt(line_->Now() + 10 * kByteTime);
  ExpectRecord({Read(0xC5)}, "busy: no unit passes the XOFF");
  KeyerSays({0xC4});
  ExpectRecord({Read(0xC4), Write('C')});
}

// A speed step sent with text lasts in the keyer past a speed command: 1E cancels it first.
TEST_F(WinKeyerFlowTest, SpeedCommandCancelsABufferedStepThatMayStillBeInEffect) {
  keyer_->SetSpeed(25);
  ExpectRecord({Drain(), Write(0x02), Write(25), Pause(50ms)}, "no step sent: 02 n alone");
  SendAll("a+b");
  ExpectRecord({Write('A'), Write(0x1C), Write(30), Write('B')});
  keyer_->SetSpeed(40);
  ExpectRecord({Drain(), Write(0x1E), Write(0x02), Write(40), Pause(50ms)});
  SendAll("c");
  keyer_->SetSpeed(35);
  ExpectRecord({Write('C'), Drain(), Write(0x02), Write(35), Pause(50ms)},
               "cancelled already: 02 n alone");

  SendAll("-");
  keyer_->StopSending();
  line_->AdvanceTo(line_->Now() + 1s);
  keyer_->SetSpeed(20);
  ExpectRecord({Write(0x1C), Write(30), Write(0x0A), Drain(), Write(0x02), Write(20), Pause(50ms)},
               "the clear buffer ends the step too");

  line_->AdvanceTo(line_->Now() + 1s);
  SendAll("+");
  keyer_->Open();  // a new session: the keyer starts afresh
  ASSERT_TRUE(keyer_->Active);
  line_->TakeRecord();
  keyer_->SetSpeed(22);
  ExpectRecord({Drain(), Write(0x02), Write(22), Pause(50ms)});
}

// A keyer that stops answering while text is in flight: after 2 s without a byte from it, it is
// asked for its status; without a byte 1 s later, the line counts as lost. Any byte proves it
// alive; an idle keyer is never asked.
TEST_F(WinKeyerFlowTest, KeyerThatStopsAnsweringIsAskedThenTakenForLost) {
  const auto requests = [](const TLineRecord& record) {
    return std::count(record.begin(), record.end(), Write(0x15));
  };
  Send(std::string(1000, 'E'));  // some 9 s of text on the line
  KeyerClock::time_point heard = line_->Now();
  while (line_->Now() < heard + 2s) TickAtDeadline();
  EXPECT_EQ(line_->Now(), heard + 2s);
  EXPECT_EQ(requests(line_->TakeRecord()), 1) << "asked once, after 2 s without a byte";
  KeyerSays({0xC4});  // alive
  heard = line_->Now();
  while (line_->Now() < heard + 2s) TickAtDeadline();
  EXPECT_EQ(requests(line_->TakeRecord()), 1) << "heard from: 2 s again before it is asked";
  EXPECT_TRUE(reports_.empty());
  while (reports_.empty() && line_->Now() < heard + 4s) TickAtDeadline();
  EXPECT_EQ(line_->Now(), heard + 3s) << "1 s without an answer";
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0].kind, Kind::kLineLost);
  EXPECT_EQ(reports_[0].error_code, TWinKeyerBackend::kNotAnswering);
  EXPECT_EQ(reports_[0].error_text, "WinKeyer not answering");
  EXPECT_GT(reports_[0].not_keyed, 0u);
  EXPECT_FALSE(keyer_->Active);
  EXPECT_FALSE(keyer_->Serial.Connected());
  EXPECT_EQ(requests(line_->TakeRecord()), 0);

  // An idle keyer is never asked.
  keyer_->Open();
  ASSERT_TRUE(keyer_->Active);
  Send("E");
  line_->TakeRecord();
  EXPECT_EQ(keyer_->Deadline(), std::nullopt);
  TickAt(line_->Now() + 10s);
  ExpectRecord({});
}

TEST_F(WinKeyerFlowTest, BreakInDropsTheWaitingTextAndSaysSo) {
  Send("CQ TEST");
  KeyerSays({0xC6});  // the paddles: break-in, busy
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0].kind, Kind::kNotKeyed);
  EXPECT_EQ(reports_[0].not_keyed, 6u);
  EXPECT_TRUE(keyer_->Active);
  EXPECT_EQ(keyer_->Deadline(), std::nullopt) << "the macro does not resume under the paddles";
  KeyerSays({0xC0});
  TickAt(line_->Now() + 1s);
  ExpectRecord({Write(0x43), Read(0xC6), Read(0xC0)});
}

TEST_F(WinKeyerFlowTest, WaitingTextIsBoundedAndTheRestIsCounted) {
  const size_t sent = TWinKeyerBackend::kMaxWaiting + 100;
  keyer_->SendText(std::string(sent, 'E'));
  // One byte went at once; the bound's worth waits; the rest is refused.
  EXPECT_EQ(keyer_->TakeNotKeyed(), sent - 1 - TWinKeyerBackend::kMaxWaiting);
  EXPECT_EQ(keyer_->TakeNotKeyed(), 0u) << "each is counted once";
  keyer_->SendText("++");
  EXPECT_EQ(keyer_->TakeNotKeyed(), 0u) << "speed steps are no characters";
}

TEST_F(WinKeyerFlowTest, StatusThatComesWithThePotAnswerStillCounts) {
  Send("CQ");
  ExpectRecord({Write(0x43)});
  line_->Answer({0x07}, {0xC5});  // the fixture's keyer answers 87; XOFF comes right after it
  EXPECT_EQ(keyer_->WinKeyerGetPotSpeed(), keyer_->MinSpeed + 7);
  ExpectRecord({Write(0x07), Pause(50ms), Read(0x87), Read(0xC5), Quiet(10ms)},
               "the Q is a unit of its own: it waits");
  TickAt(line_->Now() + 10 * kByteTime);
  ExpectRecord({}, "the XOFF read with the answer holds the Q");
  KeyerSays({0xC0});
  ExpectRecord({Read(0xC0), Write(0x51)});
}

TEST_F(WinKeyerFlowTest, HangUpClosesTheLineAndReportsIt) {
  Send("CQ");
  line_->HangUp();
  keyer_->ReadNow();
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0].kind, Kind::kLineLost);
  EXPECT_EQ(reports_[0].error_code, 5);
  EXPECT_EQ(reports_[0].error_text, "I/O error");
  EXPECT_EQ(reports_[0].not_keyed, 1u) << "the Q that waited";
  EXPECT_FALSE(keyer_->Active);
  EXPECT_FALSE(keyer_->Serial.Connected()) << "closed, so the returning keyer keeps its name";
  EXPECT_EQ(keyer_->Handle(), -1);
  EXPECT_EQ(keyer_->Deadline(), std::nullopt);

  Send("TEST");  // until the next open, text counts as not keyed
  EXPECT_EQ(keyer_->TakeNotKeyed(), 4u);
}

TEST_F(WinKeyerFlowTest, FailedWriteClosesTheLine) {
  Send("CQ");
  line_->FailWrites(EIO);
  TickAtDeadline();  // the Q's write fails: the line is gone
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0].error_code, EIO);
  EXPECT_EQ(reports_[0].not_keyed, 1u) << "the Q whose write failed";
  EXPECT_FALSE(keyer_->Active);

  // A write that fails while a message is handed over: its text is counted with the message.
  line_->FailWrites(0);
  keyer_->Open();
  ASSERT_TRUE(keyer_->Active) << "the fake line answers the open again";
  line_->AdvanceTo(line_->Now() + 1s);
  line_->FailWrites(9997);
  reports_.clear();
  Send("TU");
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0].error_code, 9997);
  EXPECT_EQ(reports_[0].not_keyed, 0u);
  EXPECT_EQ(keyer_->TakeNotKeyed(), 2u);
}

TEST_F(WinKeyerFlowTest, CloseSendsTheHostCloseAtOnceAndTellsOfWaitingText) {
  Send("CQ TEST");
  KeyerSays({0xC5});
  keyer_->Close();
  ExpectRecord({Write(0x43), Read(0xC5), Write(0x00), Write(0x03), Drain(), Close()});
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0].kind, Kind::kNotKeyed);
  EXPECT_EQ(reports_[0].not_keyed, 6u);
}

}  // namespace
}  // namespace tonebridge
