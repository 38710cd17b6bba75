// The window's watches on the dispatcher Qt runs: GLib sources by default, QSocketNotifiers with
// QT_NO_GLIB=1 (the window tests run once more that way). A descriptor that becomes readable
// calls its handler through the front-end's run function; a handler may close its own
// descriptor and open another, which is watched from then on.
#include "app/loop_watches.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QTest>
#include <memory>

namespace tonebridge {
namespace {

struct TPipe {
  int fds[2] = {-1, -1};
  TPipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~TPipe() { Close(); }
  void Close() {
    for (int& fd : fds) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }
  int Read() const { return fds[0]; }
  void Put(char c) const { ASSERT_EQ(::write(fds[1], &c, 1), 1); }
  char Take() const {
    char c = 0;
    EXPECT_EQ(::read(fds[0], &c, 1), 1);
    return c;
  }
};

TEST(LoopWatches, WatchOnTheDispatcherQtRuns) {
  TLoopContract contract;
  TLoopWatches* watches = nullptr;
  auto watched = std::make_unique<TPipe>();
  std::string seen;
  int runs = 0;
  contract.AddDescriptor([&] { return watched ? watched->Read() : -1; }, [&] {
    const char c = watched->Take();
    seen += c;
    // The first byte ends this descriptor from its own handler and opens another one.
    if (c == 'a') watched = std::make_unique<TPipe>();
  });
  QObject parent;
  watches = new TLoopWatches(&parent, contract, [&](const TLoopContract::Handler& handler) {
    ++runs;
    handler();
    watches->Sync();
  });
  watches->Sync();
  EXPECT_EQ(watches->OnGlib(), !qEnvironmentVariableIsSet("QT_NO_GLIB"));

  watched->Put('a');
  ASSERT_TRUE(QTest::qWaitFor([&] { return seen == "a"; }, 5'000)) << seen;
  watched->Put('b');
  ASSERT_TRUE(QTest::qWaitFor([&] { return seen == "ab"; }, 5'000)) << seen;
  EXPECT_EQ(runs, 2);  // every handler went through the run function, once per byte

  // Stopped: a byte that is waiting when the loop next looks is left alone (each turn of the
  // loop polls what it watches, so a watch left behind would take it in the first).
  watches->StopAll();
  watched->Put('c');
  for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
  EXPECT_EQ(seen, "ab");
}

}  // namespace
}  // namespace tonebridge
