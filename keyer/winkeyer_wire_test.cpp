// The WinKeyer on a recording serial line: the exact write calls, pauses, drains and reads that a
// real keyer depends on. Every byte goes in a write call of its own; the pauses give the keyer
// time to answer and to take commands in.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <memory>
#include <string>

#include "tests/keyer/winkeyer_wire_fixture.h"
#include "tests/support/fd_wait.h"

namespace tonebridge {
namespace {

using namespace std::chrono_literals;
using namespace test_support::line_call;
using test_support::Bytes;
using test_support::Describe;
using test_support::TLineRecord;

TEST_F(WinKeyerWireTest, OpenExchangeWriteByWrite) {
  keyer_->Speed = 28;
  keyer_->Open();
  EXPECT_TRUE(keyer_->Active);
  EXPECT_EQ(keyer_->Version, "23");
  EXPECT_EQ(keyer_->ErrorCode, 0);
  ExpectRecord(OpenRecord(28));
}

// What a keyer that may still be in host mode gets before the exchange is tried again: three
// no-ops, the clear buffer 0A (text the last host left), the key-up 0B 00 (a tune the last host
// left keying), the host close, the drain and a pause, what came meanwhile read and put aside;
// then the synchronising no-ops and the echo request, and the wait for the echo answer; with
// none, the rest of the 500 ms since the recovery began (a keyer slow to come back).
TLineRecord RecoveryRecord(const Bytes& echo_answer) {
  using namespace std::chrono_literals;
  using namespace test_support::line_call;
  TLineRecord record = {Write(0x13), Write(0x13), Write(0x13), Write(0x0A), Write(0x0B),
                        Write(0x00), Write(0x00), Write(0x03), Drain(),     Pause(50ms),
                        Quiet(10ms), Write(0x13), Write(0x13), Write(0x13), Pause(50ms),
                        Write(0x00), Write(0x04), Write(0x14), Pause(50ms)};
  for (const uint8_t byte : echo_answer) record.push_back(Read(byte));
  record.push_back(Quiet(10ms));
  if (echo_answer.empty()) record.push_back(Quiet(500ms - 50ms - 10ms - 50ms - 50ms - 10ms));
  return record;
}

TEST_F(WinKeyerWireTest, SilentKeyerEndsTheExchangeAfterTheEchoWaitOfTheRecovery) {
  auto line = std::make_unique<TRecordingSerialLine>();
  TRecordingSerialLine& silent = *line;
  TCWKeying keyer(std::move(line), silent.Time());
  keyer.Device = kDevice;
  keyer.Open();
  EXPECT_FALSE(keyer.Active);
  EXPECT_EQ(keyer.ErrorCode, 1000);
  TLineRecord expected = OpenRecord(0, {});
  expected.resize(13);  // up to the wait for the echo answer, which never comes
  const TLineRecord recovery = RecoveryRecord({});
  expected.insert(expected.end(), recovery.begin(), recovery.end());
  EXPECT_EQ(Describe(silent.TakeRecord()), Describe(expected));
}

TEST_F(WinKeyerWireTest, AKeyerTheLastHostLeftInHostModeIsBroughtBackBeforeTheExchange) {
  std::vector<std::string> set;
  keyer_->SetHostSessionMarks({[](const std::string& device) { return device == kDevice; },
                               [&set](const std::string& device) { set.push_back(device); },
                               nullptr});
  keyer_->Speed = 28;
  keyer_->Open();
  EXPECT_TRUE(keyer_->Active);
  EXPECT_EQ(set, std::vector<std::string>{kDevice});
  using namespace test_support::line_call;
  const TLineRecord open = OpenRecord(28);
  TLineRecord expected(open.begin(), open.begin() + 4);  // connect and line set-up
  const TLineRecord recovery = RecoveryRecord({0x14});
  expected.insert(expected.end(), recovery.begin(), recovery.end());
  expected.insert(expected.end(), open.begin() + 14, open.end());  // host open and speed
  ExpectRecord(expected);
}

TEST_F(WinKeyerWireTest, EveryAnswerByteIsReadUntilTheLineIsQuiet) {
  // A status byte and a pot report right behind the echo answer: all are read, the last answer
  // (below 0x80) counts.
  auto line = std::make_unique<TRecordingSerialLine>();
  TRecordingSerialLine& busy = *line;
  busy.Answer({0x00, 0x04, 0x14}, {0x14, 0xC0, 0x85});
  busy.Answer({0x00, 0x02}, {31});
  TCWKeying keyer(std::move(line), busy.Time());
  keyer.Device = kDevice;
  keyer.Open();
  EXPECT_TRUE(keyer.Active);
  EXPECT_EQ(keyer.Version, "31");
  EXPECT_EQ(Describe(busy.TakeRecord()), Describe(OpenRecord(0, {0x14, 0xC0, 0x85}, {31})));
}

TEST_F(WinKeyerWireTest, SpeedCommandDrainsThenSendsTwoWritesThenPauses) {
  ASSERT_NO_FATAL_FAILURE(OpenPastTheExchange());
  keyer_->DebugMode = true;
  testing::internal::CaptureStdout();
  keyer_->SetSpeed(300);
  keyer_->DebugMode = false;
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Speed: 300\n");
  ExpectRecord({Drain(), Write(0x02), Write(44), Pause(50ms)});
}

TEST_F(WinKeyerWireTest, CloseSendsHostCloseDrainsAndClosesWithoutPause) {
  ASSERT_NO_FATAL_FAILURE(OpenPastTheExchange());
  keyer_->Close();
  ExpectRecord({Write(0x00), Write(0x03), Drain(), Close()});
  EXPECT_FALSE(line_->Connected());
}

TEST_F(WinKeyerWireTest, OneByteCommandsAndThePotSetUpAreWrittenByteByByte) {
  ASSERT_NO_FATAL_FAILURE(OpenPastTheExchange());
  keyer_->DelLastChar();
  ExpectRecord({Write(0x08)}, "backspace");
  keyer_->StopSending();
  ExpectRecord({Write(0x0A)}, "clear buffer");
  keyer_->SetPotRange(5, 60);
  ExpectRecord({Write(0x05), Write(0x05), Write(0x3C)}, "speed pot set-up");
  EXPECT_EQ(keyer_->WinKeyerGetPotSpeed(), 5 + 7);
  ExpectRecord({Write(0x07), Pause(50ms), Read(0x87), Quiet(10ms)}, "speed pot query");
}

TEST_F(WinKeyerWireTest, TextIsOneWriteCallPerByte) {
  struct Case {
    std::string text;
    uint16_t speed;
    TLineRecord writes;
  };
  const Case cases[] = {
      {"cq", 25, {Write('C'), Write('Q')}},
      {"a+b", 25, {Write('A'), Write(0x1C), Write(30), Write('B')}},
      {"-", 3, {Write(0x1C), Write(0xFE)}},
      {"tu.", 25, {Write('T'), Write('U'), Write(0x1B), Write('Z'), Write('M')}},
      {"\xE9", 25, {Write(0xE9)}},
      {"(", 25, {Write(0x1B), Write('K'), Write('N')}},
      {")", 25, {Write(0x1B), Write('K'), Write('K')}},
      {".", 25, {Write(0x1B), Write('Z'), Write('M')}},
      {"/", 25, {Write(0x1B), Write('D'), Write('N')}},
      {":", 25, {Write(0x1B), Write('K'), Write('N')}},
      {";", 25, {Write(0x1B), Write('A'), Write('A')}},
      {"<", 25, {Write(0x1B), Write('A'), Write('R')}},
      {"=", 25, {Write(0x1B), Write('B'), Write('T')}},
      {">", 25, {Write(0x1B), Write('S'), Write('K')}},
      {"?", 25, {Write(0x1B), Write('U'), Write('D')}},
      {"@", 25, {Write(0x1B), Write('A'), Write('C')}},
  };
  ASSERT_NO_FATAL_FAILURE(OpenPastTheExchange());
  for (const Case& c : cases) {
    keyer_->Speed = c.speed;
    SendAll(c.text);
    ExpectRecord(c.writes, "text '" + c.text + "'");
  }
}

TEST_F(WinKeyerWireTest, FakeLineFailsWritesAndHangsUpAsScripted) {
  // The fake itself, for the tests of a line that fails.
  ASSERT_NO_FATAL_FAILURE(OpenPastTheExchange());
  const size_t written = line_->Written().size();
  line_->FailWrites(EAGAIN);
  EXPECT_EQ(line_->SendByte(0x41).Code(), EAGAIN);
  EXPECT_EQ(line_->Written().size(), written) << "a failed write takes nothing";
  line_->FailWrites(0);
  EXPECT_EQ(line_->SendByte(0x42).Code(), 0);
  EXPECT_EQ(line_->Written().size(), written + 1);
  ExpectRecord({Write(0x41), Write(0x42)}, "every write call is logged");

  EXPECT_FALSE(test_support::WaitForEvents(line_->Handle(), POLLIN, 0));
  line_->Deliver({0xC4});
  EXPECT_TRUE(test_support::WaitForEvents(line_->Handle(), POLLIN, 0));
  uint8_t byte = 0;
  EXPECT_TRUE(line_->RecvByte(0, byte).Ok());
  EXPECT_EQ(byte, 0xC4);
  EXPECT_FALSE(test_support::WaitForEvents(line_->Handle(), POLLIN, 0));

  line_->HangUp();
  EXPECT_TRUE(test_support::WaitForEvents(line_->Handle(), POLLIN, 0));
  EXPECT_TRUE(line_->CanRead(10).Ok()) << "a hang-up reads as readable at once";
  const TStatus read = line_->RecvByte(0, byte);
  EXPECT_EQ(byte, 0);
  EXPECT_EQ(read.Code(), 5);
  EXPECT_EQ(read.Text(), "I/O error");
  EXPECT_EQ(line_->SendByte(0x43).Code(), 5);
  EXPECT_EQ(line_->DrainOutput().Code(), 5);
  ExpectRecord({Read(0xC4), Write(0x43), Drain()});
}

}  // namespace
}  // namespace tonebridge
