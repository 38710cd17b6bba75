// For the keyer tests on a recording serial line: a facade on the fake line with its fake clock,
// a scripted keyer that answers the start-up exchange, and the exchange as the line records it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "keyer/uCWKeying.h"
#include "tests/keyer/recording_serial_line.h"

namespace tonebridge {

using test_support::Bytes;
using test_support::Describe;
using test_support::TLineRecord;
using test_support::TRecordingSerialLine;

inline constexpr char kDevice[] = "/dev/ttyUSB0";

// The start-up exchange as the line sees it, from the connect to the pause after the speed
// command, with a keyer whose answers to the echo request and to the host open are read as
// `echo_answer` and `open_answer` (by default 14 and the version 23).
inline TLineRecord OpenRecord(uint8_t speed, const Bytes& echo_answer = {0x14},
                              const Bytes& open_answer = {23}) {
  using namespace std::chrono_literals;
  using namespace test_support::line_call;
  TLineRecord record;
  const auto add = [&record](const TLineRecord& calls) {
    record.insert(record.end(), calls.begin(), calls.end());
  };
  const auto read = [&add](const Bytes& answer) {
    for (const uint8_t byte : answer) add({Read(byte)});
    add({Quiet(10ms)});  // the line stays quiet for 10 ms: the answer is complete
  };
  add({Connect(kDevice), Configure(1200, 8, 'N', 2, false, false), Dtr(true), Rts(false)});
  add({Write(0x0D), Write(0x0D), Write(0x0D), Pause(50ms)});  // synchronising bytes
  add({Write(0x00), Write(0x04), Write(0x14), Pause(50ms)});  // echo request
  read(echo_answer);
  add({Write(0x00), Write(0x02), Pause(50ms)});  // host open
  read(open_answer);
  add({Drain(), Write(0x02), Write(speed), Pause(50ms)});  // speed
  return record;
}

class WinKeyerWireTest : public testing::Test {
 protected:
  WinKeyerWireTest() {
    auto line = std::make_unique<TRecordingSerialLine>();
    line_ = line.get();
    keyer_ = std::make_unique<TCWKeying>(std::move(line), line_->Time());
    keyer_->Device = kDevice;
    line_->Answer({0x00, 0x04, 0x14}, {0x14});
    line_->Answer({0x00, 0x02}, {23});
    line_->Answer({0x07}, {0x87});  // the speed pot at 7
  }

  // Opens, checks the exchange, and starts the record afresh.
  void OpenPastTheExchange() {
    keyer_->Open();
    ASSERT_TRUE(keyer_->Active);
    ASSERT_EQ(Describe(line_->TakeRecord()), Describe(OpenRecord(keyer_->Speed & 0xFF)));
  }

  // Sends `text`, then lets the keyer send everything it holds: the clock moves on to each
  // moment the keyer asks for, and its timed work runs.
  void SendAll(const std::string& text) {
    keyer_->SendText(text);
    for (int i = 0; i < 10000; ++i) {
      const std::optional<KeyerClock::time_point> deadline = keyer_->Deadline();
      if (!deadline) return;
      line_->AdvanceTo(*deadline);
      keyer_->Tick();
    }
    ADD_FAILURE() << "the keyer still holds text after 10000 ticks";
  }

  // The keyer sends `bytes` of its own and the front-end reads them.
  void KeyerSays(const Bytes& bytes) {
    line_->Deliver(bytes);
    keyer_->ReadNow();
  }
  // The clock moves on to `when` and the front-end's timer runs the keyer's timed work.
  void TickAt(KeyerClock::time_point when) {
    line_->AdvanceTo(when);
    keyer_->Tick();
  }

  // The calls since the last look, compared as one entry a line so that a failure shows a diff.
  void ExpectRecord(const TLineRecord& expected, const std::string& what = "") {
    EXPECT_EQ(Describe(line_->TakeRecord()), Describe(expected)) << what;
  }

  TRecordingSerialLine* line_;  // owned by the keyer
  std::unique_ptr<TCWKeying> keyer_;
};

}  // namespace tonebridge
