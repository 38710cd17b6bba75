#include "platform/loop_contract.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace tonebridge {
namespace {

using namespace std::chrono_literals;

// A pipe whose read end a test opens and closes, as the core objects do with theirs.
class TPipe {
 public:
  TPipe() { EXPECT_EQ(::pipe(fds_), 0); }
  ~TPipe() { Close(); }
  int ReadEnd() const { return fds_[0]; }
  void Put() { EXPECT_EQ(::write(fds_[1], "x", 1), 1); }
  void Take() {
    char byte = 0;
    EXPECT_EQ(::read(fds_[0], &byte, 1), 1);
  }
  void Close() {
    for (int& fd : fds_) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }

 private:
  int fds_[2] = {-1, -1};
};

TEST(LoopContract, CountsAChangeOnlyWhenADescriptorChanged) {
  int fd = -1;
  TLoopContract loop;
  loop.AddDescriptor([&] { return fd; }, [] {});
  const uint64_t added = loop.Changes();
  loop.Refresh();
  EXPECT_EQ(loop.Changes(), added) << "nothing changed";
  fd = 7;
  loop.Refresh();
  EXPECT_EQ(loop.Changes(), added + 1);
  EXPECT_EQ(loop.Watches()[0].fd, 7);
  loop.Refresh();
  EXPECT_EQ(loop.Changes(), added + 1) << "the same descriptor again";
  fd = -1;
  loop.Refresh();
  EXPECT_EQ(loop.Changes(), added + 2);
  EXPECT_EQ(loop.Watches()[0].fd, -1);
}

TEST(LoopContract, TheDeadlineIsTheEarliestOfTheTimedTasks) {
  const auto now = LoopClock::now();
  TLoopContract::Deadline first, second;
  std::string ran;
  TLoopContract loop;
  loop.AddTimer([&] { return first; }, [&] { ran += "first "; });
  loop.AddTimer([&] { return second; }, [&] { ran += "second "; });
  EXPECT_FALSE(loop.NextDeadline()) << "idle: no deadline, no wakeup";
  second = now + 5ms;
  EXPECT_EQ(loop.NextDeadline(), second);
  first = now + 9ms;
  EXPECT_EQ(loop.NextDeadline(), second);
  first = now + 2ms;
  EXPECT_EQ(loop.NextDeadline(), first);
  EXPECT_EQ(loop.RunDue(now + 1ms), 0);
  EXPECT_EQ(loop.RunDue(now + 3ms), 1);
  EXPECT_EQ(ran, "first ");
  ran.clear();
  EXPECT_EQ(loop.RunDue(now + 5ms), 2);
  EXPECT_EQ(ran, "first second ");
}

TEST(LoopContract, PollOnceRunsTheReadableInOrderAndSkipsOneClosedMeanwhile) {
  TPipe a, b, c;
  std::string ran;
  bool b_open = true;
  TLoopContract loop;
  loop.AddDescriptor([&] { return a.ReadEnd(); },
                     [&] {
                       a.Take();
                       ran += "a ";
                       b_open = false;  // the first handler closes the second one's descriptor
                     });
  loop.AddDescriptor([&] { return b_open ? b.ReadEnd() : -1; }, [&] { ran += "b "; });
  loop.AddDescriptor([&] { return c.ReadEnd(); },
                     [&] {
                       c.Take();
                       ran += "c ";
                     });
  a.Put();
  b.Put();
  c.Put();
  ASSERT_TRUE(PollOnce(loop));
  EXPECT_EQ(ran, "a c ");

  // A stop asked for by a handler ends the turn there.
  ran.clear();
  b_open = true;
  a.Put();
  c.Put();
  ASSERT_TRUE(PollOnce(loop, std::nullopt, [&] { return !ran.empty(); }));
  EXPECT_EQ(ran, "a ");
}

TEST(LoopContract, PollOnceWakesForTheDeadlineAndNeverBeforeIt) {
  TPipe quiet;
  TLoopContract loop;
  loop.AddDescriptor([&] { return quiet.ReadEnd(); }, [] { ADD_FAILURE() << "nothing to read"; });
  TLoopContract::Deadline due = LoopClock::now() + 1500us;
  std::optional<LoopClock::time_point> ran_at;
  loop.AddTimer([&] { return due; },
                [&] {
                  ran_at = LoopClock::now();
                  due.reset();
                });
  // The wait is to the microsecond: one turn wakes at the deadline and runs the task, however
  // late the machine wakes it, never early.
  const TLoopContract::Deadline wanted = due;
  ASSERT_TRUE(PollOnce(loop));
  ASSERT_TRUE(ran_at.has_value()) << "the turn ended before the deadline";
  EXPECT_GE(*ran_at, *wanted);
  // Nothing waits any more: a turn with nothing readable only ends through its own bound.
  ASSERT_TRUE(PollOnce(loop, 1ms));
}

}  // namespace
}  // namespace tonebridge
