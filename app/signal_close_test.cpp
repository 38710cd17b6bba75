// Told to stop by a signal, the program closes its window the normal way.
#include "app/signal_close.h"

#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QLineEdit>
#include <QPushButton>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <utility>

#include "platform/serial_port.h"
#include "tests/app/window_fixture.h"
#include "tools/winkeyer_sim/winkeyer_sim.h"

namespace tonebridge {
namespace {

using namespace std::chrono_literals;

TEST_F(WindowTest, TerminationSignalRunsTheCloseSequence) {
  WinKeyerSim sim;
  ASSERT_TRUE(sim.Ok()) << sim.Error();
  keyer_sim_ = &sim;
  TfrmMain& w = Show();
  TSignalCloser closer(&w);
  w.edtDev->setText(QString::fromStdString(sim.SlavePath()));
  w.btnOpenKeyer->click();
  ASSERT_TRUE(w.KeyerOpen);

  // One signal: a second one would end this test program at once (the death test below).
  ASSERT_EQ(std::raise(SIGTERM), 0);
  const QDeadlineTimer deadline(5000);
  do {
    QCoreApplication::processEvents();
  } while (w.isVisible() && !deadline.hasExpired());
  EXPECT_FALSE(w.isVisible());
  EXPECT_TRUE(sim.WaitFor({0x00, 0x03}, 5s)) << "the keyer got its host close";
  EXPECT_FALSE(w.CWKeyer);
  EXPECT_TRUE(std::filesystem::exists(settings_)) << "the settings were saved";
}

// The child's part below: a window with the signal closer, blocked in a serial write to a line
// that stopped taking bytes (a pseudo-terminal whose other end is never read, as a virtual port
// whose peer stopped reading), so it never gets back to its event loop. `first` comes at once,
// `second` from a timer during the write.
[[noreturn]] void TakeOneSignalThenBlockInAStalledWrite(int first, int second) {
  QWidget window;
  TSignalCloser closer(&window);
  window.show();
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  char name[128];
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0 ||
      ::ptsname_r(master, name, sizeof name) != 0) {
    ::_exit(4);
  }
  TSerialPort port;
  if (!port.Connect(name).Ok() || !port.Configure(1200, 8, 'N', 2, false, false).Ok()) {
    ::_exit(6);
  }
  std::raise(first);  // taken by the handler before raise returns
  std::fprintf(stderr, "alive after the first signal\n");
  sigevent event = {};
  event.sigev_notify = SIGEV_SIGNAL;
  event.sigev_signo = second;
  timer_t timer;
  const itimerspec in_200ms = {{0, 0}, {0, 200'000'000}};
  if (::timer_create(CLOCK_MONOTONIC, &event, &timer) != 0 ||
      ::timer_settime(timer, 0, &in_200ms, nullptr) != 0) {
    ::_exit(5);
  }
  for (int i = 0; i < 3; ++i) {
    // fills the line, then waits
    const TStatus written = port.SendString(std::string(1 << 20, 'E'));
    std::fprintf(stderr, "write ended: %d\n", written.Code());
  }
  ::_exit(3);  // three stalled writes later, the second signal has done nothing
}

// The first stop signal is taken by the handler and the program goes on; a second one, the same
// or another, ends it at once by that signal, not three stalled writes (2 s each) later. The
// child is gtest's "threadsafe" death test: a fresh run of this test program.
TEST(SignalCloserSecondSignal, EndsAWindowBlockedInAStalledWrite) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::pair<int, int> cases[] = {{SIGINT, SIGINT},  {SIGTERM, SIGTERM}, {SIGHUP, SIGHUP},
                                       {SIGTERM, SIGINT}, {SIGINT, SIGHUP},   {SIGHUP, SIGTERM}};
  for (const auto& [first, second] : cases) {
    SCOPED_TRACE(std::string(strsignal(first)) + " then " + strsignal(second));
    EXPECT_EXIT(TakeOneSignalThenBlockInAStalledWrite(first, second),
                testing::KilledBySignal(second), "alive after the first signal");
  }
}

}  // namespace
}  // namespace tonebridge
