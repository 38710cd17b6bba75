// The keyer session without a window: a keyer that is not there at start is waited for and
// opened when its device appears, with the log lines of the Open keyer button; attempts on a
// device that does not answer are bounded.
#include "station/keyer_session.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <filesystem>
#include <thread>

#include "tests/keyer/winkeyer_test_fixture.h"
#include "tests/support/fd_wait.h"
#include "tests/support/temp_dir.h"
#include "tools/winkeyer_sim/winkeyer_sim.h"

namespace tonebridge {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

class KeyerSessionTest : public testing::Test {
 protected:
  KeyerSessionTest()
      : session_(
            keyer_, [this](const std::string& line) { log_.push_back(line); },
            [this] { return KeyerClock::now() + skipped_; }) {
    session_.OnStateChanged = [this](TKeyerSession::TState state) { changes_.push_back(state); };
  }

  // Makes `link_` point at the simulated keyer the way udev makes its links: by rename.
  void PlugIn() {
    const fs::path temporary = dir_.Path() / ".link";
    fs::create_symlink(sim_.SlavePath(), temporary);
    fs::rename(temporary, link_);
  }

  // Runs the session's part of an event loop until `done` or 10 s.
  bool RunUntil(const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      int timeout = 100;
      if (const auto due = session_.Deadline()) {
        // The gaps between attempts take no real time: the session's clock jumps over them.
        skipped_ += std::max(KeyerClock::duration::zero(), *due - (KeyerClock::now() + skipped_));
        timeout = 0;
      }
      if (session_.WatchHandle() >= 0 &&
          test_support::WaitForEvents(session_.WatchHandle(), POLLIN, std::min(timeout, 100))) {
        session_.WatchReadable();
      }
      if (const auto due = session_.Deadline(); due && KeyerClock::now() + skipped_ >= *due) {
        session_.Tick();
      }
    }
    return true;
  }

  test_support::TTempDir dir_;
  std::string link_ = dir_.File("keyer");
  WinKeyerSim sim_;
  TCWKeying keyer_{std::make_unique<TSerialPort>(), SimulatorTime(sim_)};
  Lines log_;
  std::vector<TKeyerSession::TState> changes_;
  KeyerClock::duration skipped_{};  // time the session's clock has jumped
  TKeyerSession session_;
};

TEST_F(KeyerSessionTest, KeyerPluggedInAfterTheStartIsOpenedWhenItAppears) {
  ASSERT_TRUE(sim_.Ok()) << sim_.Error();
  EXPECT_FALSE(session_.OpenOrWait(link_, 24));
  EXPECT_EQ(session_.State(), TKeyerSession::TState::kAway);
  EXPECT_EQ(log_, (Lines{"Keyer is NOT online", "Error: (9) Bad file number",
                         link_ + ": no such device", "Waiting for " + link_ + " to come"}));
  EXPECT_GE(session_.WatchHandle(), 0);
  EXPECT_EQ(session_.Deadline(), std::nullopt) << "waiting costs no timer";

  // Text meanwhile is counted as not keyed.
  keyer_.SendText("C");
  keyer_.SendText("+");
  keyer_.SendText("Q");
  EXPECT_EQ(keyer_.TakeNotKeyed(), 2u);

  log_.clear();
  PlugIn();
  ASSERT_TRUE(RunUntil([&] { return session_.State() == TKeyerSession::TState::kOnline; }));
  EXPECT_EQ(log_, (Lines{"Keyer is online", "Firmware version: 23"}));
  EXPECT_EQ(changes_, std::vector{TKeyerSession::TState::kOnline});
  EXPECT_EQ(session_.WatchHandle(), -1) << "the watch ends with the open";
  EXPECT_TRUE(
      sim_.WaitFor({0x0D, 0x0D, 0x0D, 0x00, 0x04, 0x14, 0x00, 0x02, 0x02, 0x00, 0x02, 24}, 5s));
  keyer_.SendText("E");
  EXPECT_EQ(keyer_.TakeNotKeyed(), 0u) << "an open keyer keys again";
  // The text waits out the speed command's pause, which the loop keeps.
  EXPECT_TRUE(RunUntil([&] { return sim_.WaitFor({'E'}, 0ms); }));
}

TEST_F(KeyerSessionTest, DeviceThatDoesNotAnswerIsTriedFourTimesThenLetGo) {
  ASSERT_TRUE(sim_.Ok()) << sim_.Error();
  sim_.SetSilent(true);
  EXPECT_FALSE(session_.OpenOrWait(link_, 24));
  log_.clear();
  PlugIn();
  ASSERT_TRUE(RunUntil([&] {
    return std::count(log_.begin(), log_.end(),
                      "Waiting for " + link_ + " to be plugged in again") == 1;
  }));
  EXPECT_EQ(log_, (Lines{"Keyer is NOT online", "Error: (1000) WinKeyer USB inicialization failed",
                         "Trying " + link_ + " again in 1 s",
                         "Waiting for " + link_ + " to be plugged in again"}))
      << "the failure is logged once, not at every attempt";
  const std::vector<uint8_t> received = sim_.Received();
  const std::vector<uint8_t> echo = {0x0D, 0x0D, 0x0D, 0x00, 0x04, 0x14};  // an attempt's start
  size_t echo_tests = 0;
  for (auto at = received.begin();
       (at = std::search(at, received.end(), echo.begin(), echo.end())) != received.end(); ++at) {
    ++echo_tests;
  }
  EXPECT_EQ(echo_tests, 4u);
  EXPECT_EQ(session_.Deadline(), std::nullopt);
  EXPECT_EQ(session_.State(), TKeyerSession::TState::kAway);
  EXPECT_FALSE(keyer_.Serial.Connected()) << "let go until the device comes again";
  EXPECT_GE(session_.WatchHandle(), 0) << "still waiting for the next appearance";
  EXPECT_TRUE(changes_.empty());
}

TEST_F(KeyerSessionTest, OpenByTheUserEndsTheWait) {
  ASSERT_TRUE(sim_.Ok()) << sim_.Error();
  EXPECT_FALSE(session_.OpenOrWait(link_, 24));
  log_.clear();
  EXPECT_TRUE(session_.Open(sim_.SlavePath(), [] { return uint16_t{30}; }));
  EXPECT_EQ(session_.State(), TKeyerSession::TState::kOnline);
  EXPECT_EQ(session_.WatchHandle(), -1);
  EXPECT_EQ(log_, (Lines{"Keyer is online", "Firmware version: 23"}));
  session_.Close();
  EXPECT_EQ(session_.State(), TKeyerSession::TState::kOffline);
  EXPECT_EQ(log_.back(), "Keyer is offline");
  EXPECT_TRUE(changes_.empty()) << "the user's own steps are not told back";
}

TEST_F(KeyerSessionTest, LineThatFailsWhileTheUserClosesStartsNoWait) {
  ASSERT_TRUE(sim_.Ok()) << sim_.Error();
  PlugIn();
  ASSERT_TRUE(session_.Open(link_, [] { return uint16_t{30}; }));
  ASSERT_TRUE(RunUntil([&] { return !keyer_.Deadline(); })) << "the speed command's pause";
  // A speed step is two bytes that the keyer must get together: the first goes at once, the
  // second waits its line time, and the close writes it first, into a line that has hung up.
  keyer_.SendText("+");
  ASSERT_TRUE(keyer_.Deadline().has_value()) << "the second byte of the step waits";
  sim_.Unplug();
  log_.clear();
  session_.Close();
  EXPECT_EQ(session_.State(), TKeyerSession::TState::kOffline);
  // The close meets the dead line when the step's first byte went out before it.
  EXPECT_TRUE(log_ == (Lines{"Keyer is NOT online", "Error: (5) I/O error", "Keyer is offline"}) ||
              log_ == (Lines{"Keyer is offline"}))
      << testing::PrintToString(log_);
  EXPECT_EQ(session_.WatchHandle(), -1) << "closed by the user: nothing to wait for";
  EXPECT_EQ(session_.Deadline(), std::nullopt);
}

TEST_F(KeyerSessionTest, KeyerSettingsAreReadAfreshAndSentAtEveryOpen) {
  ASSERT_TRUE(sim_.Ok()) << sim_.Error();
  int reads = 0;
  session_.ReadKeyerSettings = [&reads] {
    ++reads;
    return TKeyerSettings{{{0x03, static_cast<uint8_t>(50 + reads)}},
                          {"settings read " + std::to_string(reads)}};
  };
  EXPECT_FALSE(session_.OpenOrWait(link_, 24));
  EXPECT_EQ(reads, 1);
  log_.clear();
  PlugIn();
  ASSERT_TRUE(RunUntil([&] { return session_.State() == TKeyerSession::TState::kOnline; }));
  EXPECT_EQ(log_, (Lines{"settings read 2", "Keyer is online", "Firmware version: 23"}));
  // After the open's own speed, before the session's.
  EXPECT_TRUE(sim_.WaitFor(
      {0x0D, 0x0D, 0x0D, 0x00, 0x04, 0x14, 0x00, 0x02, 0x02, 0x00, 0x03, 52, 0x02, 24}, 5s));
}

}  // namespace
}  // namespace tonebridge
