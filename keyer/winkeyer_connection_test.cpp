#include <gtest/gtest.h>

#include <chrono>

#include "tests/keyer/winkeyer_test_fixture.h"

namespace tonebridge {
namespace {

using namespace std::chrono_literals;
using WinKeyerOpenTest = SimulatedKeyerTest;
using WinKeyerCommandTest = SimulatedKeyerTest;

TEST_F(WinKeyerOpenTest, StartUpExchangeBytesVersionAndTrace) {
  const std::vector<std::string> trace = TracedOpen();
  EXPECT_TRUE(keyer_.Active);
  EXPECT_EQ(keyer_.Version, "23");
  EXPECT_EQ(keyer_.ErrorCode, 0);
  EXPECT_EQ(keyer_.ErrorDesc, "OK");
  // Speed is still 0 on the first open: the speed command carries 0.
  EXPECT_EQ(ReceivedAtLeast(10), OpenBytes(0));
  EXPECT_EQ(trace, (std::vector<std::string>{
                       "Device: " + sim_.SlavePath(), "After sending null command",
                       "After sending echo command: 20", "Firmware version: 23", "Speed: 0"}));
  EXPECT_TRUE(sim_.HostMode());
}

TEST_F(WinKeyerOpenTest, OpenSendsTheStoredSpeed) {
  keyer_.Speed = 28;
  keyer_.Open();
  ASSERT_TRUE(keyer_.Active);
  EXPECT_EQ(ReceivedAtLeast(10), OpenBytes(28));
}

TEST_F(WinKeyerOpenTest, SilentKeyerFailsTheEchoTestAndStaysConnected) {
  sim_.SetSilent(true);
  const std::vector<std::string> trace = TracedOpen();
  EXPECT_FALSE(keyer_.Active);
  EXPECT_EQ(keyer_.ErrorCode, 1000);
  EXPECT_EQ(keyer_.ErrorDesc, "WinKeyer USB inicialization failed");
  EXPECT_EQ(keyer_.Version, "");
  // The echo test, and once more after the recovery of a keyer that may be in host mode.
  ASSERT_EQ(trace.size(), 5u);
  EXPECT_EQ(trace[2], "After sending echo command: 0");
  EXPECT_EQ(trace[3], "After sending null command");
  EXPECT_EQ(trace[4], "After sending echo command: 0");
  EXPECT_EQ(ReceivedAtLeast(17), FailedOpenBytes());
  EXPECT_TRUE(keyer_.Serial.Connected());
}

TEST_F(WinKeyerOpenTest, RetryAfterEchoFailureOpensOnTheSameConnection) {
  sim_.SetSilent(true);
  keyer_.Open();
  ASSERT_EQ(keyer_.ErrorCode, 1000);
  ASSERT_TRUE(sim_.WaitFor(FailedOpenBytes(), 3s));
  sim_.Clear();
  sim_.SetSilent(false);
  keyer_.Open();  // not Active: no close runs before it
  EXPECT_TRUE(keyer_.Active);
  EXPECT_EQ(keyer_.ErrorCode, 0);
  EXPECT_EQ(keyer_.ErrorDesc, "OK");
  EXPECT_EQ(keyer_.Version, "23");
  EXPECT_EQ(ReceivedAtLeast(10), OpenBytes(0));
}

TEST_F(WinKeyerOpenTest, KeyerWithoutHostOpenAnswerOpensWithTheEchoAsVersion) {
  sim_.SetVersion(std::nullopt);
  keyer_.Open();
  EXPECT_TRUE(keyer_.Active);
  EXPECT_EQ(keyer_.Version, "20");
}

TEST_F(WinKeyerOpenTest, UnaskedReportsAfterTheEchoAreNotAnswers) {
  // A status byte, then a speed-pot report, right behind the echo answer.
  sim_.SetStatusAfterEcho({0xC0, 0x85});
  const std::vector<std::string> trace = TracedOpen();
  EXPECT_TRUE(keyer_.Active);
  EXPECT_EQ(keyer_.Version, "23");
  ASSERT_GE(trace.size(), 3u);
  EXPECT_EQ(trace[2], "After sending echo command: 20");
}

TEST_F(WinKeyerOpenTest, AnotherAnswerRightAfterTheEchoFails) {
  sim_.SetStatusAfterEcho({0x41});
  keyer_.Open();
  EXPECT_FALSE(keyer_.Active);
  EXPECT_EQ(keyer_.ErrorCode, 1000);
}

TEST(WinKeyerOpenHangUpTest, KeyerThatHangsUpWhenAskedForItsVersionFailsTheOpen) {
  // It answers the echo test, then its line hangs up at the host open (a cable pulled at that
  // moment): the open fails with the line's error and lets the device go, rather than
  // reporting a keyer that is online.
  WinKeyerSim* keyer_end = nullptr;
  WinKeyerSimOptions options;
  options.on_event = [&keyer_end](const WinKeyerEvent& event) {
    if (event.kind == WinKeyerEventKind::kHostOpen) keyer_end->Unplug();
  };
  WinKeyerSim sim(options);
  keyer_end = &sim;
  ASSERT_TRUE(sim.Ok()) << sim.Error();
  std::unique_ptr<TCWKeying> keyer = KeyerOnSimulator(sim);
  keyer->Open();
  EXPECT_FALSE(keyer->Active);
  EXPECT_EQ(keyer->ErrorCode, 5);
  EXPECT_EQ(keyer->ErrorDesc, "I/O error");
  EXPECT_EQ(keyer->Version, "") << "no version from a keyer that was not opened";
  EXPECT_FALSE(keyer->Serial.Connected());
}

TEST(WinKeyerOpenFailureTest, DeviceThatDoesNotOpenOrIsNoTerminal) {
  struct Case {
    std::string device;
    uint16_t code;
    std::string text;
  };
  const Case cases[] = {
      {"/nonexistent/ttyUSB0", 9, "Bad file number"},
      {"", 9, "Bad file number"},
      {"/dev/null", 25, "Not a typewriter"},
  };
  for (const Case& c : cases) {
    TCWKeying keyer;
    keyer.Device = c.device;
    keyer.DebugMode = true;
    ::testing::internal::CaptureStdout();
    keyer.Open();
    // Nothing is sent: the trace stops after the device line.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Device: " + c.device + "\n");
    EXPECT_FALSE(keyer.Active) << c.device;
    EXPECT_EQ(keyer.ErrorCode, c.code) << c.device;
    EXPECT_EQ(keyer.ErrorDesc, c.text) << c.device;
    EXPECT_EQ(keyer.Version, "");
    EXPECT_FALSE(keyer.Serial.Connected()) << c.device << ": a device that failed is let go";
  }
}

// One program per keyer: a keyer that another program has open is not touched, and the open
// says so with its own code, so that it is told apart from a device that is not there.
TEST_F(WinKeyerOpenTest, KeyerThatAnotherProgramHoldsIsBusyAndGetsNothing) {
  std::unique_ptr<TCWKeying> first = KeyerOnSimulator(sim_);
  first->Open();
  ASSERT_TRUE(first->Active);
  ASSERT_TRUE(sim_.WaitFor(OpenBytes(0), 3s));
  sim_.Clear();

  const std::vector<std::string> trace = TracedOpen();
  EXPECT_FALSE(keyer_.Active);
  EXPECT_EQ(keyer_.ErrorCode, 16);
  EXPECT_EQ(keyer_.ErrorDesc, "Device or resource busy");
  EXPECT_EQ(keyer_.ErrorCause, sim_.SlavePath() + " is in use by process " +
                                   std::to_string(::getpid()) + " (" +
                                   program_invocation_short_name + ")");
  EXPECT_EQ(trace, std::vector<std::string>{"Device: " + sim_.SlavePath()});
  EXPECT_FALSE(keyer_.Serial.Connected());

  // The keyer goes on with the first one alone: its next byte is the first the keyer gets.
  first->SendText("E");
  test_support::SendWaitingText(*first);
  EXPECT_EQ(ReceivedAtLeast(1), Bytes{'E'});

  first->Close();
  keyer_.Open();
  EXPECT_TRUE(keyer_.Active) << "free again once the first has closed it";
  EXPECT_EQ(keyer_.ErrorCause, "");
}

TEST_F(WinKeyerOpenTest, DeviceCorrectedAfterANonTerminalOpens) {
  keyer_.Device = "/dev/null";
  keyer_.Open();
  ASSERT_EQ(keyer_.ErrorCode, 25);
  keyer_.Device = sim_.SlavePath();
  keyer_.Open();
  EXPECT_TRUE(keyer_.Active);
  EXPECT_EQ(keyer_.ErrorDesc, "OK");
  EXPECT_EQ(ReceivedAtLeast(10), OpenBytes(0));
}

TEST_F(WinKeyerOpenTest, OtherDeviceAfterAnEchoFailureGetsAConnectionOfItsOwn) {
  WinKeyerSim silent;
  ASSERT_TRUE(silent.Ok()) << silent.Error();
  silent.SetSilent(true);
  keyer_.Device = silent.SlavePath();
  keyer_.Open();
  ASSERT_EQ(keyer_.ErrorCode, 1000);
  ASSERT_TRUE(silent.WaitFor(FailedOpenBytes(), 3s));

  keyer_.Device = sim_.SlavePath();
  keyer_.Open();
  EXPECT_TRUE(keyer_.Active);
  EXPECT_EQ(ReceivedAtLeast(10), OpenBytes(0));
  EXPECT_EQ(silent.Received(), FailedOpenBytes()) << "the old device hears nothing more";
}

TEST_F(WinKeyerCommandTest, CloseSendsHostCloseAndReleasesThePort) {
  ASSERT_NO_FATAL_FAILURE(OpenPastTheExchange());
  keyer_.DebugMode = true;
  ::testing::internal::CaptureStdout();
  keyer_.Close();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "WinKeyer closed\n");
  keyer_.DebugMode = false;
  EXPECT_FALSE(keyer_.Active);
  EXPECT_FALSE(keyer_.Serial.Connected());
  EXPECT_EQ(ReceivedAtLeast(2), (Bytes{0x00, 0x03}));
  EXPECT_FALSE(sim_.HostMode());
}

TEST_F(WinKeyerCommandTest, OneCommandOperationsSendTheirBytes) {
  ASSERT_NO_FATAL_FAILURE(OpenPastTheExchange());

  keyer_.DebugMode = true;
  ::testing::internal::CaptureStdout();
  keyer_.SetSpeed(300);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Speed: 300\n");
  EXPECT_EQ(keyer_.GetSpeed(), 300);

  ::testing::internal::CaptureStdout();
  keyer_.SetPotRange(5, 60);
  keyer_.StopSending();
  keyer_.DelLastChar();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << "these write no trace";
  EXPECT_EQ(ReceivedAtLeast(7), (Bytes{0x02, 0x2C, 0x05, 0x05, 0x3C, 0x0A, 0x08}));
  keyer_.DebugMode = false;
}

TEST_F(WinKeyerCommandTest, PotSpeedIsMinSpeedPlusThePotReading) {
  ASSERT_NO_FATAL_FAILURE(OpenPastTheExchange());
  sim_.SetPot(7);
  EXPECT_EQ(keyer_.WinKeyerGetPotSpeed(), 5 + 7);
  EXPECT_EQ(ReceivedAtLeast(1), Bytes{0x07});

  sim_.SetPot(std::nullopt);
  keyer_.MinSpeed = 10;
  EXPECT_EQ(keyer_.WinKeyerGetPotSpeed(), 10) << "no reply: MinSpeed alone";
}

TEST_F(WinKeyerCommandTest, ReplyCollectionStopsAfter256Bytes) {
  keyer_.Open();
  ASSERT_TRUE(keyer_.Active);
  sim_.SetPot(std::nullopt);
  Bytes flood(256, 0x81);
  flood.insert(flood.end(), 10, 0x82);
  sim_.Send(flood);
  // All 266 bytes wait at once; only the first 256 are taken, the last of them reads 1.
  EXPECT_EQ(keyer_.WinKeyerGetPotSpeed(), 5 + 1);
}

TEST_F(WinKeyerCommandTest, BabblingKeyerDoesNotHoldTheCallerForever) {
  keyer_.Open();
  ASSERT_TRUE(keyer_.Active);
  sim_.SetPot(std::nullopt);
  // One pot report every 6 ms never leaves 10 ms of quiet; the time bound ends the wait.
  sim_.SetBabble(0x83, 6ms);
  EXPECT_EQ(keyer_.WinKeyerGetPotSpeed(), 5 + 3);
  sim_.SetBabble(std::nullopt, 6ms);
}

}  // namespace
}  // namespace tonebridge
