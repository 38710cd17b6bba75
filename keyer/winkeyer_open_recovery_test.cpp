// The open of a keyer that the last host may have left in host mode: a simulated keyer that
// stays in host mode after the host close, in each start state, with and without the note that
// the last host did not end cleanly. Exact bytes on the line, the pause before the second
// exchange, and the settings the keyer is left with.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "tests/keyer/winkeyer_test_fixture.h"
#include "tests/support/fd_wait.h"
#include "tools/winkeyer_sim/sim_test_host.h"

namespace tonebridge {
namespace {

using namespace std::chrono_literals;

constexpr uint8_t kSpeed = 25;
// The recovery: three no-ops, the clear buffer, the key-up, the host close, and the exchange
// with 13 as its sync.
const Bytes kRecovery = {0x13, 0x13, 0x13, 0x0A, 0x0B, 0x00, 0x00,
                         0x03, 0x13, 0x13, 0x13, 0x00, 0x04, 0x14};
constexpr size_t kRecoveryHostCloseEnd = 8;
const Bytes kHostOpenAndSpeed = {0x00, 0x02, 0x02, kSpeed};

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

class WinKeyerOpenRecoveryTest : public ::testing::Test {
 protected:
  explicit WinKeyerOpenRecoveryTest(const WinKeyerSimOptions& options = Options())
      : sim_(options) {}

  static WinKeyerSimOptions Options() {
    WinKeyerSimOptions options;
    options.stays_in_host_mode = true;
    return options;
  }

  void SetUp() override {
    ASSERT_TRUE(sim_.Ok()) << sim_.Error();
    MakeKeyer([this](std::chrono::milliseconds pause) {
      std::this_thread::sleep_for(pause);
      sim_.WaitUntilAnswered(5s);
      pauses_.push_back({sim_.Received().size(), pause});
    });
  }

  // The keyer on the simulator, with `pause` as its pauses and real time.
  void MakeKeyer(std::function<void(std::chrono::milliseconds)> pause) {
    keyer_ =
        std::make_unique<TCWKeying>(std::make_unique<TSerialPort>(),
                                    TKeyerTime{std::move(pause), [] { return KeyerClock::now(); }});
    keyer_->Device = sim_.SlavePath();
    keyer_->Speed = kSpeed;
    keyer_->SetHostSessionMarks({[this](const std::string& d) { return marks_.count(d) > 0; },
                                 [this](const std::string& d) { marks_.insert(d); },
                                 [this](const std::string& d) { marks_.erase(d); }});
  }

  // An earlier host's bytes, from its own descriptor, which it then closes.
  void EarlierHost(const Bytes& bytes) {
    test_support::SimHost host(sim_.SlavePath());
    ASSERT_TRUE(host.Ok());
    host.Write(bytes);
    ASSERT_TRUE(sim_.WaitUntilAnswered(5s));
  }

  // The pause that began once the keyer had received `count` bytes.
  std::optional<std::chrono::milliseconds> PauseAfter(size_t count) const {
    for (const auto& [received, pause] : pauses_) {
      if (received == count) return pause;
    }
    return std::nullopt;
  }

  WinKeyerSim sim_;
  std::set<std::string> marks_;
  std::vector<std::pair<size_t, std::chrono::milliseconds>> pauses_;
  std::unique_ptr<TCWKeying> keyer_;
};

TEST_F(WinKeyerOpenRecoveryTest, EveryStartStateOpensCleanlyAndLeavesTheStoredSettings) {
  const Bytes open = {0x00, 0x02};
  struct Case {
    const char* name;
    Bytes earlier;   // what an earlier host sent
    bool unclean;    // it ended without the host close: its note is still there
    Bytes expected;  // what the open sends
  };
  const Case cases[] = {
      {"standalone, idle", {}, false, OpenBytes(kSpeed)},
      {"host mode, idle, after a clean end", Join({open, {0x0D, 0x13, 0x00, 0x03}}), false,
       Join({EchoTestBytes(), kRecovery, kHostOpenAndSpeed})},
      {"host mode, idle, host killed", Join({open, {0x0D, 0x13}}), true,
       Join({kRecovery, kHostOpenAndSpeed})},
      {"host mode, one parameter byte pending, host killed",
       Join({open, {0x0D, 0x13, 0x04, 0x14, 0x0A, 0x02}}), true,
       Join({kRecovery, kHostOpenAndSpeed})},
      {"host mode, two parameter bytes pending, host killed", Join({open, {0x0B, 0x01, 0x04}}),
       true, Join({kRecovery, kHostOpenAndSpeed})},
      {"host mode, a tune keying, host killed", Join({open, {0x19, 0x0A}}), true,
       Join({kRecovery, kHostOpenAndSpeed})},
      {"host mode, two parameter bytes pending, no note", Join({open, {0x0D, 0x13, 0x04}}), false,
       Join({EchoTestBytes(), kRecovery, kHostOpenAndSpeed})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim_.Unplug();  // a fresh keyer: standalone, its stored settings
    ASSERT_TRUE(sim_.Plug());
    ASSERT_NO_FATAL_FAILURE(SetUp());
    if (!c.earlier.empty()) {
      ASSERT_NO_FATAL_FAILURE(EarlierHost(c.earlier));
    }
    marks_.clear();
    if (c.unclean) marks_.insert(sim_.SlavePath());
    sim_.Clear();
    pauses_.clear();

    keyer_->Open();
    EXPECT_TRUE(keyer_->Active);
    EXPECT_EQ(keyer_->ErrorCode, 0);
    EXPECT_EQ(keyer_->Version, "23");
    EXPECT_EQ(sim_.Received(), c.expected);
    WinKeyerSettings settings = sim_.StoredSettings();
    settings.speed = kSpeed;
    EXPECT_EQ(sim_.Settings().Describe(), settings.Describe());
    EXPECT_TRUE(sim_.HostMode());
    EXPECT_EQ(marks_, std::set<std::string>{sim_.SlavePath()});
    if (c.expected != OpenBytes(kSpeed)) {
      // The host close has left the line before a pause of at least 50 ms.
      const auto close_end = std::search(c.expected.begin(), c.expected.end(), kRecovery.begin(),
                                         kRecovery.begin() + kRecoveryHostCloseEnd) -
                             c.expected.begin() + kRecoveryHostCloseEnd;
      const std::optional<std::chrono::milliseconds> pause = PauseAfter(close_end);
      EXPECT_GE(pause.value_or(0ms), 50ms);
    }

    keyer_->Close();  // the note goes with the host close; the keyer stays in host mode
    EXPECT_TRUE(marks_.empty());
    EXPECT_TRUE(sim_.HostMode());
    keyer_.reset();
  }
}

TEST_F(WinKeyerOpenRecoveryTest, ASilentKeyerFailsAfterTheRecoveryToo) {
  sim_.SetSilent(true);
  keyer_->DebugMode = true;
  ::testing::internal::CaptureStdout();
  keyer_->Open();
  const std::vector<std::string> trace = SplitLines(::testing::internal::GetCapturedStdout());
  EXPECT_FALSE(keyer_->Active);
  EXPECT_EQ(keyer_->ErrorCode, 1000);
  EXPECT_EQ(keyer_->ErrorDesc, "WinKeyer USB inicialization failed");
  EXPECT_EQ(sim_.Received(), Join({EchoTestBytes(), kRecovery}));
  EXPECT_EQ(trace,
            (std::vector<std::string>{"Device: " + sim_.SlavePath(), "After sending null command",
                                      "After sending echo command: 0", "After sending null command",
                                      "After sending echo command: 0"}));
  EXPECT_TRUE(marks_.empty());
}

TEST_F(WinKeyerOpenRecoveryTest, TheNoteGoesWhenTheLineIsLostWithItsDevice) {
  keyer_->Open();
  ASSERT_TRUE(keyer_->Active);
  EXPECT_EQ(marks_.size(), 1u);
  sim_.Unplug();
  ASSERT_TRUE(test_support::WaitForEvents(keyer_->Handle(), POLLHUP));
  keyer_->ReadNow();
  EXPECT_FALSE(keyer_->Active);
  EXPECT_TRUE(marks_.empty());
}

// A firmware whose buffer outlives the host close and the host open, and which reads nothing
// for 200 ms after the host close: the text a killed host left in it stops with the recovery's
// clear buffer, and the echo that comes late is waited for.
class WinKeyerSlowFirmwareTest : public WinKeyerOpenRecoveryTest {
 protected:
  WinKeyerSlowFirmwareTest() : WinKeyerOpenRecoveryTest(SlowOptions()) {}

  static WinKeyerSimOptions SlowOptions() {
    WinKeyerSimOptions options;
    options.realistic = true;
    options.line_byte_time = std::chrono::nanoseconds(0);
    options.buffer_outlives_host = true;
    options.host_close_pause = 200ms;
    return options;
  }

  // The pauses are plain sleeps here: the keyer is not waited for, as a real one is not.
  void SetUp() override {
    ASSERT_TRUE(sim_.Ok()) << sim_.Error();
    MakeKeyer([this](std::chrono::milliseconds pause) {
      pauses_.push_back({sim_.Received().size(), pause});
      std::this_thread::sleep_for(pause);
    });
  }
};

TEST_F(WinKeyerSlowFirmwareTest, TheRecoveryClearsTheOldTextAndWaitsForTheLateEcho) {
  // A host that was killed during a macro: its text is being keyed.
  ASSERT_NO_FATAL_FAILURE(EarlierHost(Join({{0x00, 0x02, 0x02, 30}, Bytes(20, 'E')})));
  ASSERT_TRUE(sim_.WaitForKeyed(1, 5s));
  marks_.insert(sim_.SlavePath());
  sim_.Clear();

  keyer_->Open();
  EXPECT_TRUE(keyer_->Active) << keyer_->ErrorCode << " " << keyer_->ErrorDesc;
  EXPECT_EQ(keyer_->ErrorCode, 0);
  ASSERT_TRUE(sim_.WaitUntilAnswered(5s));
  EXPECT_EQ(sim_.Received(), Join({kRecovery, kHostOpenAndSpeed}));
  // Of the 20 E nothing is left in the keyer to key.
  EXPECT_EQ(sim_.BufferFill(), 0u);
  const size_t keyed = sim_.KeyedText().size();
  EXPECT_LT(keyed, 20u);
  EXPECT_TRUE(sim_.WaitForIdle(2s));
  EXPECT_EQ(sim_.KeyedText().size(), keyed);
}

// A keyer that ended cleanly gets the specified exchange alone, and its waits.
TEST_F(WinKeyerSlowFirmwareTest, AfterACleanEndTheOpenIsTheSpecifiedOne) {
  keyer_->Open();
  ASSERT_TRUE(keyer_->Active);
  ASSERT_TRUE(sim_.WaitUntilAnswered(5s));
  EXPECT_EQ(sim_.Received(), OpenBytes(kSpeed));
  const std::vector<std::chrono::milliseconds> waits = [this] {
    std::vector<std::chrono::milliseconds> all;
    for (const auto& [received, pause] : pauses_) all.push_back(pause);
    return all;
  }();
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{50ms, 50ms, 50ms, 50ms}));
}

}  // namespace
}  // namespace tonebridge
