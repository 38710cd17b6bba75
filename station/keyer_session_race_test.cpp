// The keyer session against a keyer that is unplugged and plugged in at chosen points of its
// start-up exchange, on a scripted line whose clock the session shares, so the gaps between
// attempts take no real time. Each case checks the final state, the log and the characters
// counted as not keyed.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <filesystem>

#include "station/keyer_session.h"
#include "tests/keyer/recording_serial_line.h"
#include "tests/support/fd_wait.h"
#include "tests/support/temp_dir.h"

namespace tonebridge {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Lines = std::vector<std::string>;
using TState = TKeyerSession::TState;
using test_support::TRecordingSerialLine;

constexpr uint16_t kSpeed = 24;

class SessionRaceTest : public testing::Test {
 protected:
  SessionRaceTest() {
    session_.OnStateChanged = [this](TState state) { changes_.push_back(state); };
    session_.ReopenSpeed = [] { return kSpeed; };
    PlugNode();
  }

  // The device node comes the way udev makes it: by rename.
  void PlugNode() {
    const std::string temporary = dir_.File(".node");
    test_support::WriteFile(temporary, "");
    fs::rename(temporary, node_);
  }
  void Unplug() {
    line_.Unplug();
    fs::remove(node_);
  }
  void Plug() {
    line_.Plug();
    PlugNode();
  }
  // The keyer answers the echo test and the host open (firmware 23), or stays silent.
  void Answering() {
    line_.Answer({0x00, 0x04, 0x14}, {0x14});
    line_.Answer({0x00, 0x02}, {23});
  }

  // The front-end's loop, with time that jumps: what is readable now is served first; with
  // nothing readable the clock moves on to the session's deadline. Stops when `done` holds or
  // nothing is left to do.
  bool Run(const std::function<bool()>& done = [] { return false; }) {
    for (int step = 0; step < 200; ++step) {
      if (done()) return true;
      if (session_.WatchHandle() >= 0 &&
          test_support::WaitForEvents(session_.WatchHandle(), POLLIN, 0)) {
        session_.WatchReadable();
      } else if (session_.KeyerHandle() >= 0 &&
                 test_support::WaitForEvents(session_.KeyerHandle(), POLLIN, 0)) {
        session_.KeyerReadable();
      } else if (const auto due = session_.Deadline()) {
        line_.AdvanceTo(*due);
        session_.Tick();
      } else {
        break;
      }
    }
    return done();
  }

  // A message of `text` as the interpreter hands it over; gives the characters not keyed.
  size_t Message(const std::string& text) {
    for (const char c : text) keyer_.SendText(std::string(1, c));
    return keyer_.TakeNotKeyed();
  }

  // The user's open, online; the log starts empty after it.
  void OpenOnline() {
    Answering();
    ASSERT_TRUE(session_.Open(node_, [] { return kSpeed; }));
    log_.clear();
  }

  // Opens, loses the keyer, and checks the loss: offline, watched, counted.
  void LoseIt() {
    OpenOnline();
    Unplug();
    Run();
    ASSERT_EQ(session_.State(), TState::kAway);
    ASSERT_EQ(log_, (Lines{"Keyer is NOT online", "Error: (5) I/O error"}));
    ASSERT_GE(session_.WatchHandle(), 0);
    ASSERT_EQ(session_.Deadline(), std::nullopt) << "no device: no timer, only the watch";
    log_.clear();
    changes_.clear();
  }

  size_t Connects() const {
    return static_cast<size_t>(std::count_if(
        line_.Record().begin(), line_.Record().end(), [](const test_support::TLineCall& c) {
          return c.kind == test_support::TLineCall::Kind::kConnect;
        }));
  }

  test_support::TTempDir dir_;
  std::string node_ = dir_.File("ttyUSB0");
  std::unique_ptr<TRecordingSerialLine> owned_line_ = std::make_unique<TRecordingSerialLine>();
  TRecordingSerialLine& line_ = *owned_line_;
  TCWKeying keyer_{std::move(owned_line_), line_.Time()};
  Lines log_;
  std::function<void(const std::string&)> on_log_;
  std::vector<TState> changes_;
  TKeyerSession session_{keyer_,
                         [this](const std::string& line) {
                           log_.push_back(line);
                           if (on_log_) on_log_(line);
                         },
                         [this] { return line_.Now(); }};
};

// Write calls of a reopen: 0D 0D 0D | 00 04 14 | 00 02 | 02 00 (the open's stored speed) |
// 02 18 (the session's speed).
struct TUnplugPoint {
  const char* name;
  size_t after_write;  // the unplug comes right after this write call took its bytes
};
constexpr TUnplugPoint kUnplugPoints[] = {
    {"AtTheSynchronisingBytes", 2}, {"AtTheEcho", 6},           {"AtTheHostOpen", 8},
    {"AtTheOpensSpeed", 9},         {"AtTheSessionsSpeed", 11}, {"AfterTheLastByte", 12},
};

class SessionUnplugTest : public SessionRaceTest,
                          public testing::WithParamInterface<TUnplugPoint> {};

TEST_P(SessionUnplugTest, UnpluggedDuringTheReopenIsNeverOnlineAndComesBackWhenPluggedIn) {
  LoseIt();
  line_.AtWrite(GetParam().after_write, [this] { Unplug(); });
  Plug();
  Run();
  EXPECT_EQ(session_.State(), TState::kAway);
  EXPECT_TRUE(log_.empty()) << "the same cause as the loss, and no false online:\n"
                            << testing::PrintToString(log_);
  EXPECT_TRUE(changes_.empty());
  EXPECT_GE(session_.WatchHandle(), 0) << "the watch runs";
  EXPECT_EQ(session_.Deadline(), std::nullopt);
  EXPECT_FALSE(keyer_.Serial.Connected());
  EXPECT_EQ(Message("cq de"), 5u) << "wanted and away: every character counted";

  Plug();
  EXPECT_TRUE(Run([&] { return session_.State() == TState::kOnline; }));
  EXPECT_EQ(log_, (Lines{"Keyer is online", "Firmware version: 23"}));
  EXPECT_EQ(changes_, std::vector{TState::kOnline});
  EXPECT_EQ(session_.WatchHandle(), -1);
  EXPECT_EQ(Message("tu"), 0u);
}

TEST_P(SessionUnplugTest, ReplugAtOnceDuringTheReopenIsOpenedAgain) {
  LoseIt();
  line_.AtWrite(GetParam().after_write, [this] {
    Unplug();
    Plug();  // back before anything noticed
  });
  Plug();
  const auto start = line_.Now();
  EXPECT_TRUE(Run([&] { return session_.State() == TState::kOnline; }));
  EXPECT_LE(line_.Now() - start, 1s + 500ms) << "at once, or after the first gap";
  EXPECT_EQ(std::count(log_.begin(), log_.end(), "Keyer is online"), 1);
  EXPECT_EQ(log_.back(), "Firmware version: 23");
  EXPECT_EQ(changes_, std::vector{TState::kOnline});
  EXPECT_EQ(session_.WatchHandle(), -1);
}

INSTANTIATE_TEST_SUITE_P(Points, SessionUnplugTest, testing::ValuesIn(kUnplugPoints),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionRaceTest, UnpluggedJustAfterOnlineIsLostAndWatched) {
  LoseIt();
  on_log_ = [this](const std::string& line) {
    if (line == "Keyer is online") Unplug();
  };
  Plug();
  Run();
  EXPECT_EQ(log_, (Lines{"Keyer is online", "Firmware version: 23", "Keyer is NOT online",
                         "Error: (5) I/O error"}));
  EXPECT_EQ(changes_, (std::vector{TState::kOnline, TState::kAway}));
  EXPECT_EQ(session_.State(), TState::kAway);
  EXPECT_GE(session_.WatchHandle(), 0);
  EXPECT_EQ(Message("k"), 1u);
  on_log_ = nullptr;
  Plug();
  EXPECT_TRUE(Run([&] { return session_.State() == TState::kOnline; }));
}

// Unplugged and plugged in again before the loop saw the hang-up: the node is there before
// the watch starts, so no event will ever tell of it.
TEST_F(SessionRaceTest, KeyerBackBeforeTheLossIsSeenIsTriedAtOnce) {
  OpenOnline();
  Unplug();
  Plug();
  const auto start = line_.Now();
  EXPECT_TRUE(Run([&] { return changes_.size() == 2; }));
  EXPECT_EQ(session_.State(), TState::kOnline);
  EXPECT_LT(line_.Now() - start, 1s) << "at once, not after a gap";
  EXPECT_EQ(log_, (Lines{"Keyer is NOT online", "Error: (5) I/O error", "Keyer is online",
                         "Firmware version: 23"}));
  EXPECT_EQ(changes_, (std::vector{TState::kAway, TState::kOnline}));
}

TEST_F(SessionRaceTest, UserOpenThatLosesItsLineWithTheSpeedFails) {
  Answering();
  line_.AtWrite(11, [this] { Unplug(); });
  EXPECT_FALSE(session_.Open(node_, [] { return kSpeed; }));
  EXPECT_EQ(log_, (Lines{"Keyer is NOT online", "Error: (5) I/O error"}));
  EXPECT_EQ(session_.State(), TState::kFailed);
  EXPECT_EQ(session_.WatchHandle(), -1) << "the user's open is not retried";
  EXPECT_EQ(session_.Deadline(), std::nullopt);
  EXPECT_EQ(Message("cq"), 0u) << "never opened: text has no effect";
}

TEST_F(SessionRaceTest, StartThatLosesItsLineWithTheSpeedWaitsAndCounts) {
  Answering();
  line_.AtWrite(12, [this] { Unplug(); });
  EXPECT_FALSE(session_.OpenOrWait(node_, kSpeed));
  EXPECT_EQ(log_, (Lines{"Keyer is NOT online", "Error: (5) I/O error",
                         "Waiting for " + node_ + " to come"}));
  EXPECT_EQ(session_.State(), TState::kAway);
  EXPECT_GE(session_.WatchHandle(), 0);
  EXPECT_EQ(Message("cq"), 2u);
  Plug();
  EXPECT_TRUE(Run([&] { return session_.State() == TState::kOnline; }));
}

// A device that is there but does not answer like a keyer: at the start (first contact) it is
// tried four times, 1, 2 and 5 s apart, then let go until its node changes.
TEST_F(SessionRaceTest, SilentDeviceOnFirstContactIsTriedAFewTimesThenWaitedFor) {
  EXPECT_FALSE(session_.OpenOrWait(node_, kSpeed));
  EXPECT_EQ(Message("cq"), 2u) << "wanted at the start: counted";
  std::vector<KeyerClock::duration> gaps;
  size_t connects = Connects();
  while (const auto due = session_.Deadline()) {
    gaps.push_back(*due - line_.Now());  // from the end of the last attempt
    line_.AdvanceTo(*due);
    session_.Tick();
    ASSERT_GT(Connects(), connects) << "each deadline is an attempt";
    connects = Connects();
    EXPECT_EQ(Message("e"), 1u);
  }
  EXPECT_EQ(gaps, (std::vector<KeyerClock::duration>{1s, 2s, 5s}));
  EXPECT_EQ(log_, (Lines{"Keyer is NOT online", "Error: (1000) WinKeyer USB inicialization failed",
                         "Trying " + node_ + " again in 1 s",
                         "Waiting for " + node_ + " to be plugged in again"}))
      << "one failure, logged once";
  EXPECT_FALSE(keyer_.Serial.Connected()) << "let go: nothing writes into it meanwhile";
  EXPECT_GE(session_.WatchHandle(), 0);

  // The node changes (udev sets its mode): tried at once; it answers now.
  log_.clear();
  Answering();
  ASSERT_EQ(::chmod(node_.c_str(), 0640), 0);
  EXPECT_TRUE(Run([&] { return session_.State() == TState::kOnline; }));
  EXPECT_EQ(log_, (Lines{"Keyer is online", "Firmware version: 23"}));
  EXPECT_EQ(line_.Written().back(), kSpeed);
}

// A keyer that was online and then fails its echo test is coming back (booting, or in a bad
// state): tried for ever, 1, 2, 5 s and then 30 s apart, its failure logged once; the user's
// open ends it.
TEST_F(SessionRaceTest, KeyerThatFailsItsEchoAfterItWasOnlineIsTriedForEver) {
  LoseIt();
  line_.ClearAnswers();  // back, but silent
  Plug();
  ASSERT_TRUE(test_support::WaitForEvents(session_.WatchHandle(), POLLIN, 0));
  session_.WatchReadable();  // the node came: tried at once
  EXPECT_EQ(log_, (Lines{"Keyer is NOT online", "Error: (1000) WinKeyer USB inicialization failed",
                         "Trying " + node_ + " again in 1 s"}));
  const std::chrono::seconds gaps[] = {1s, 2s, 5s, 30s, 30s, 30s, 30s};
  for (const auto gap : gaps) {
    const auto ended = line_.Now();
    const auto due = session_.Deadline();
    ASSERT_TRUE(due.has_value());
    EXPECT_EQ(*due - ended, gap);
    line_.AdvanceTo(*due);
    session_.Tick();
    EXPECT_EQ(Message("73"), 2u);
  }
  EXPECT_EQ(log_.size(), 3u) << "the same failure is not logged again";
  EXPECT_EQ(session_.State(), TState::kAway);
  EXPECT_TRUE(changes_.empty());

  log_.clear();
  EXPECT_FALSE(session_.Open(node_, [] { return kSpeed; }));
  EXPECT_EQ(log_,
            (Lines{"Keyer is NOT online", "Error: (1000) WinKeyer USB inicialization failed"}));
  EXPECT_EQ(session_.State(), TState::kFailed);
  EXPECT_EQ(session_.Deadline(), std::nullopt) << "the user's open ends the retries";
  EXPECT_EQ(session_.WatchHandle(), -1);
  EXPECT_EQ(Message("73"), 0u);
}

// Text has no effect before the keyer was ever opened, and after the user closed it, also when
// its line failed during the close.
TEST_F(SessionRaceTest, TextBeforeTheOpenAndAfterTheUsersCloseIsNotCounted) {
  EXPECT_EQ(Message("cq"), 0u);
  OpenOnline();
  session_.Close();
  EXPECT_EQ(Message("cq"), 0u);

  OpenOnline();
  Run();                 // the speed command's pause
  keyer_.SendText("+");  // a speed step: its second byte waits, the close writes it
  while (line_.Written().back() != 0x1C && session_.Deadline()) {
    line_.AdvanceTo(*session_.Deadline());
    session_.Tick();
  }
  ASSERT_EQ(line_.Written().back(), 0x1C) << "the step's first byte is out, its second waits";
  line_.HangUp();
  session_.Close();
  EXPECT_EQ(log_, (Lines{"Keyer is NOT online", "Error: (5) I/O error", "Keyer is offline"}));
  EXPECT_EQ(session_.State(), TState::kOffline);
  EXPECT_EQ(session_.WatchHandle(), -1);
  EXPECT_EQ(session_.Deadline(), std::nullopt);
  EXPECT_EQ(Message("cq"), 0u);
}

}  // namespace
}  // namespace tonebridge
