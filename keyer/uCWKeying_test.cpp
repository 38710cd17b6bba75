/*
 * Drives the facade against a simulated WinKeyer and compares the bytes that arrive, or what is
 * printed, with what each situation allows. Where only later bytes matter, a test first waits for
 * those of the open and clears them. The two tests without the fixture cover a keyer that was
 * never opened.
 */
#include "keyer/uCWKeying.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "tests/keyer/winkeyer_test_fixture.h"

namespace tonebridge {
namespace {

using namespace std::chrono_literals;
using FacadeTest = SimulatedKeyerTest;

TEST(FacadeDefaultsTest, FreshInstance) {
  const TCWKeying keyer;
  EXPECT_FALSE(keyer.Active);
  EXPECT_EQ(keyer.KeyType, ktWinKeyer);
  EXPECT_FALSE(keyer.DebugMode);
  EXPECT_EQ(keyer.Speed, 0);
  EXPECT_EQ(keyer.MinSpeed, 5);
  EXPECT_EQ(keyer.MaxSpeed, 60);
  EXPECT_EQ(keyer.ErrorCode, 0);
  EXPECT_EQ(keyer.Port, "");
  EXPECT_EQ(keyer.ErrorDesc, "");
  EXPECT_EQ(keyer.Device, "");
  EXPECT_EQ(keyer.Version, "");
  EXPECT_EQ(keyer.GetStatus(), ksBusy);
}

// After a failed echo test the port is still connected but the facade is not Active: the
// operations that need an open keyer must not reach the line. SetSpeed always does.
TEST_F(FacadeTest, NotActiveSendsNothingButSetSpeedStillRuns) {
  sim_.SetSilent(true);
  keyer_.Open();
  ASSERT_FALSE(keyer_.Active);
  ASSERT_TRUE(keyer_.Serial.Connected());
  // Waiting before Clear keeps late bytes of the failed open from mixing with those checked below.
  ASSERT_TRUE(sim_.WaitFor(FailedOpenBytes(), 3s));
  sim_.Clear();

  keyer_.SendText("CQ");
  keyer_.StopSending();
  keyer_.DelLastChar();
  keyer_.Close();
  keyer_.SetPotRange(10, 40);
  EXPECT_EQ(keyer_.MinSpeed, 10);
  EXPECT_EQ(keyer_.MaxSpeed, 40);
  keyer_.SetSpeed(25);  // the only bytes that may arrive
  EXPECT_EQ(keyer_.GetSpeed(), 25);
  // 0x19 is 25. A byte written by any of the calls before SetSpeed would stand in front and break
  // the match.
  EXPECT_EQ(ReceivedAtLeast(2), (Bytes{0x02, 0x19}));
  EXPECT_EQ(keyer_.GetStatus(), ksBusy);
}

TEST(FacadeClosedTest, SetSpeedOnANeverOpenedKeyerStoresTheSpeedAndTraces) {
  TCWKeying keyer;
  keyer.DebugMode = true;
  ::testing::internal::CaptureStdout();
  keyer.SetSpeed(25);
  // The backend traces before it looks for a session, so the line appears with no port open.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Speed: 25\n");
  EXPECT_EQ(keyer.GetSpeed(), 25);
}

TEST_F(FacadeTest, OpenTwiceClosesInBetween) {
  ASSERT_NO_FATAL_FAILURE(OpenPastTheExchange());
  keyer_.Open();
  EXPECT_TRUE(keyer_.Active);
  EXPECT_EQ(keyer_.GetStatus(), ksBusy);
  // 00 03 is the host close of the first session; it must arrive ahead of the second open's bytes.
  Bytes expected = {0x00, 0x03};
  const Bytes open = OpenBytes(0);
  expected.insert(expected.end(), open.begin(), open.end());
  EXPECT_EQ(ReceivedAtLeast(expected.size()), expected);
}

TEST_F(FacadeTest, WithoutDebugModeNothingReachesStandardOutput) {
  ::testing::internal::CaptureStdout();
  keyer_.Open();
  keyer_.SetSpeed(22);
  keyer_.SendText("cq+-.");
  keyer_.StopSending();
  keyer_.Close();
  // A device that cannot be opened takes the failure path too: the error shows in ErrorCode, not
  // on standard output.
  keyer_.Device = "/nonexistent/tty";
  keyer_.Open();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(keyer_.ErrorCode, 9);
}

TEST_F(FacadeTest, DestroyingAnOpenInstanceClosesTheKeyer) {
  // A keyer of its own, so that the test can destroy it while the simulator lives on to be asked.
  auto keyer = KeyerOnSimulator(sim_);
  keyer->Open();
  ASSERT_TRUE(keyer->Active);
  ASSERT_TRUE(sim_.WaitFor(OpenBytes(0), 3s));
  sim_.Clear();
  keyer.reset();
  EXPECT_EQ(ReceivedAtLeast(2), (Bytes{0x00, 0x03}));
  EXPECT_FALSE(sim_.HostMode());
}

TEST_F(FacadeTest, DestroyingAnUnconfirmedInstanceSendsNoHostClose) {
  sim_.SetSilent(true);
  auto keyer = KeyerOnSimulator(sim_);
  keyer->Open();
  ASSERT_FALSE(keyer->Active);
  ASSERT_TRUE(sim_.WaitFor(FailedOpenBytes(), 3s));
  keyer.reset();
  // No 00 03 between the failed exchange (with its recovery) and the next keyer's.
  sim_.SetSilent(false);
  // The next open marks the end of the wait: bytes arrive in order, so a stray host close would
  // show between the two exchanges. The simulator is not cleared, hence the failed open's bytes
  // lead the expected ones.
  keyer_.Open();
  ASSERT_TRUE(keyer_.Active);
  Bytes expected = FailedOpenBytes();
  const Bytes open = OpenBytes(0);
  expected.insert(expected.end(), open.begin(), open.end());
  EXPECT_EQ(ReceivedAtLeast(expected.size()), expected);
}

}  // namespace
}  // namespace tonebridge
