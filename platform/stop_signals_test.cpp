#include "platform/stop_signals.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

namespace tonebridge {
namespace {

bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

// The child's part: the first stop signal only makes the handle readable; the second ends the
// program by that signal. Exit 3: the second did nothing; 4: the first left no mark.
[[noreturn]] void TakeTwoStopSignals(int first, int second) {
  const TStopSignals stop;
  if (Readable(stop.Handle())) ::_exit(4);
  std::raise(first);  // taken by the handler before raise returns
  if (!Readable(stop.Handle())) ::_exit(4);
  stop.Drain();
  if (Readable(stop.Handle())) ::_exit(4);
  std::fprintf(stderr, "alive after the first signal\n");
  std::raise(second);
  ::_exit(3);
}

TEST(StopSignals, TheFirstIsNotedAndAnySecondEndsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::pair<int, int> cases[] = {
      {SIGTERM, SIGTERM}, {SIGTERM, SIGINT}, {SIGINT, SIGHUP}, {SIGHUP, SIGTERM}};
  for (const auto& [first, second] : cases) {
    SCOPED_TRACE(std::string(strsignal(first)) + " then " + strsignal(second));
    EXPECT_EXIT(TakeTwoStopSignals(first, second), testing::KilledBySignal(second),
                "alive after the first signal");
  }
}

volatile sig_atomic_t seen = 0;
void Note(int) {
  seen = 1;
}

TEST(StopSignals, TheEarlierActionsComeBackAtTheEnd) {
  struct sigaction mine = {};
  mine.sa_handler = Note;
  sigemptyset(&mine.sa_mask);
  struct sigaction before = {};
  ASSERT_EQ(::sigaction(SIGHUP, &mine, &before), 0);
  {
    const TStopSignals stop;
    ASSERT_GE(stop.Handle(), 0);
  }
  seen = 0;
  std::raise(SIGHUP);
  EXPECT_EQ(seen, 1);
  ::sigaction(SIGHUP, &before, nullptr);
}

}  // namespace
}  // namespace tonebridge
