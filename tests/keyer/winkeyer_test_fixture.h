// For the keyer tests: a facade whose device is a simulated WinKeyer on a pseudo-terminal,
// and helpers to read back the exact bytes and trace lines.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "keyer/uCWKeying.h"
#include "platform/serial_port.h"
#include "tests/keyer/keyer_text.h"
#include "tools/winkeyer_sim/winkeyer_sim.h"

namespace tonebridge {

using Bytes = std::vector<uint8_t>;

// The keyer's time for tests on the simulator: a pause lasts its length and then as long as the
// simulator needs to take in what the keyer wrote and answer it. A real keyer answers within the
// pause; a simulator thread starved on a busy machine must not fail the open for it.
inline TKeyerTime SimulatorTime(const WinKeyerSim& sim) {
  return {[&sim](std::chrono::milliseconds pause) {
            std::this_thread::sleep_for(pause);
            sim.WaitUntilAnswered(std::chrono::seconds(5));
          },
          [] { return KeyerClock::now(); }};
}

// A facade on a real serial port to `sim`, with the simulator's time.
inline std::unique_ptr<TCWKeying> KeyerOnSimulator(const WinKeyerSim& sim) {
  auto keyer = std::make_unique<TCWKeying>(std::make_unique<TSerialPort>(), SimulatorTime(sim));
  keyer->Device = sim.SlavePath();
  return keyer;
}

// The whole start-up exchange of an open with `speed` stored.
inline Bytes OpenBytes(uint8_t speed) {
  return {0x0D, 0x0D, 0x0D, 0x00, 0x04, 0x14, 0x00, 0x02, 0x02, speed};
}

// What a keyer that never answers gets first: the synchronising bytes and the echo request.
inline Bytes EchoTestBytes() {
  return {0x0D, 0x0D, 0x0D, 0x00, 0x04, 0x14};
}

// All that a keyer that never answers gets: the echo test, then the recovery of a keyer that
// may be in host mode (three no-ops, the clear buffer, the key-up, the host close) and the echo
// test with no-ops as its sync.
inline Bytes FailedOpenBytes() {
  return {0x0D, 0x0D, 0x0D, 0x00, 0x04, 0x14, 0x13, 0x13, 0x13, 0x0A,
          0x0B, 0x00, 0x00, 0x03, 0x13, 0x13, 0x13, 0x00, 0x04, 0x14};
}

inline std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class SimulatedKeyerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim_.Ok()) << sim_.Error();
    keyer_.Device = sim_.SlavePath();
  }

  // Opens the keyer and forgets the bytes of its start-up exchange, so that what the simulator
  // holds afterwards is the test's own. Call through ASSERT_NO_FATAL_FAILURE.
  void OpenPastTheExchange() {
    keyer_.Open();
    ASSERT_TRUE(keyer_.Active);
    ASSERT_TRUE(sim_.WaitFor(OpenBytes(keyer_.Speed & 0xFF), std::chrono::seconds(3)));
    sim_.Clear();
  }

  // Everything the keyer has received, once at least `count` bytes are there (or after a few
  // seconds, when the comparison that follows will show what is missing).
  Bytes ReceivedAtLeast(size_t count) {
    sim_.WaitForBytes(count, std::chrono::seconds(3));
    return sim_.Received();
  }

  // Lets the keyer write all the text it holds, as the front-end's timer would (text leaves at
  // the line's pace, one byte at a time). Gives up after 10 s of text.
  void SendWaitingText() { test_support::SendWaitingText(keyer_); }

  // Opens with tracing on and gives the trace lines; tracing is off again afterwards.
  std::vector<std::string> TracedOpen() {
    keyer_.DebugMode = true;
    ::testing::internal::CaptureStdout();
    keyer_.Open();
    keyer_.DebugMode = false;
    return SplitLines(::testing::internal::GetCapturedStdout());
  }

  WinKeyerSim sim_;  // declared first: outlives the keyer, which closes on destruction
  TCWKeying keyer_{std::make_unique<TSerialPort>(), SimulatorTime(sim_)};
};

}  // namespace tonebridge
