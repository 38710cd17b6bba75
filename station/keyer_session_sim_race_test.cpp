// The keyer session against the simulated keyer on a pseudo-terminal, unplugged by the
// simulator itself the moment it has read a chosen part of the reopen's exchange (before it
// answers): the reopen fails, says nothing false, and the keyer is opened when it comes back.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>

#include "station/keyer_session.h"
#include "tests/keyer/winkeyer_test_fixture.h"
#include "tests/support/fd_wait.h"
#include "tests/support/temp_dir.h"
#include "tools/winkeyer_sim/winkeyer_sim.h"

namespace tonebridge {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;
using TState = TKeyerSession::TState;

struct TSimPoint {
  const char* name;
  std::vector<uint8_t> after;  // the keyer is unplugged once it has read these
};

class SessionSimRaceTest : public testing::TestWithParam<TSimPoint> {
 protected:
  SessionSimRaceTest() {
    session_.ReopenSpeed = [] { return uint16_t{30}; };
    session_.OnStateChanged = [this](TState state) { changes_.push_back(state); };
  }

  static WinKeyerSimOptions Options(const std::string& link) {
    WinKeyerSimOptions options;
    options.link_path = link;
    return options;
  }

  // The front-end's loop until `done` or 10 s; the gaps between attempts take no real time.
  bool RunUntil(const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      if (const auto due = session_.Deadline()) {
        skipped_ += std::max(KeyerClock::duration::zero(), *due - (KeyerClock::now() + skipped_));
      }
      pollfd fds[2] = {{session_.KeyerHandle(), POLLIN, 0}, {session_.WatchHandle(), POLLIN, 0}};
      const int ready = ::poll(fds, 2, session_.Deadline() ? 0 : 20);
      if (ready > 0 && fds[0].revents != 0 && fds[0].fd == session_.KeyerHandle()) {
        session_.KeyerReadable();
      }
      if (ready > 0 && fds[1].revents != 0 && fds[1].fd == session_.WatchHandle()) {
        session_.WatchReadable();
      }
      if (const auto due = session_.Deadline(); due && KeyerClock::now() + skipped_ >= *due) {
        session_.Tick();
      }
    }
    return true;
  }

  size_t Message(const std::string& text) {
    for (const char c : text) keyer_.SendText(std::string(1, c));
    return keyer_.TakeNotKeyed();
  }

  test_support::TTempDir dir_;
  std::string link_ = dir_.File("winkeyer");
  WinKeyerSim sim_{Options(link_)};
  TCWKeying keyer_{std::make_unique<TSerialPort>(), SimulatorTime(sim_)};
  Lines log_;
  std::vector<TState> changes_;
  KeyerClock::duration skipped_{};
  TKeyerSession session_{keyer_, [this](const std::string& line) { log_.push_back(line); },
                         [this] { return KeyerClock::now() + skipped_; }};
};

TEST_P(SessionSimRaceTest, UnpluggedAtAChosenByteOfTheReopen) {
  ASSERT_TRUE(sim_.Ok()) << sim_.Error();
  ASSERT_TRUE(session_.Open(link_, [] { return uint16_t{24}; }));
  sim_.Unplug();
  ASSERT_TRUE(RunUntil([&] { return session_.State() == TState::kAway; }));
  log_.clear();
  changes_.clear();

  std::atomic<bool> fired{false};
  sim_.AtBytes(GetParam().after, [&] {
    sim_.Unplug();
    fired = true;
  });
  ASSERT_TRUE(sim_.Plug());
  ASSERT_TRUE(RunUntil([&] {
    return fired && !session_.Deadline() && !keyer_.Active && session_.WatchHandle() >= 0;
  }));
  EXPECT_EQ(session_.State(), TState::kAway);
  // The speed command's pause is the loop's: a keyer that goes after its last byte may go after
  // "online" was said truly, and then its loss is told. Online is never the last word.
  const auto online = std::find(log_.rbegin(), log_.rend(), "Keyer is online");
  EXPECT_TRUE(online == log_.rend() ||
              std::find(log_.rbegin(), online, "Keyer is NOT online") != online)
      << testing::PrintToString(log_);
  EXPECT_TRUE(changes_.empty() || changes_ == (std::vector{TState::kOnline, TState::kAway}));
  if (GetParam().after[0] != 0x02 || GetParam().after[1] != 0x1E) {
    EXPECT_TRUE(changes_.empty()) << "the open fails: nothing to take back";
  }
  EXPECT_EQ(Message("cq"), 2u);

  changes_.clear();
  ASSERT_TRUE(sim_.Plug());
  ASSERT_TRUE(RunUntil([&] { return session_.State() == TState::kOnline; }));
  EXPECT_EQ(changes_, std::vector{TState::kOnline});
  EXPECT_EQ(log_.back(), "Firmware version: 23");
  EXPECT_TRUE(sim_.WaitFor({0x02, 30}, 5s)) << "the reopen's speed";
}

// The open's stored speed is 24 (0x18), the session's reopen speed 30 (0x1E).
const TSimPoint kSimPoints[] = {
    {"AtTheEcho", {0x00, 0x04, 0x14}},
    {"AtTheHostOpen", {0x00, 0x02}},
    {"AtTheOpensSpeed", {0x02, 0x18}},
    {"AtTheSessionsSpeed", {0x02, 0x1E}},
};
INSTANTIATE_TEST_SUITE_P(Points, SessionSimRaceTest, testing::ValuesIn(kSimPoints),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tonebridge
