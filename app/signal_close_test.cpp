// Told to stop by a signal, the program closes its window the normal way.
#include "app/signal_close.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QLineEdit>
#include <QPushButton>
#include <csignal>
#include <filesystem>

#include "app/window_fixture.h"
#include "tools/winkeyer_sim/winkeyer_sim.h"

namespace tonebridge {
namespace {

using namespace std::chrono_literals;

TEST_F(WindowTest, TerminationSignalRunsTheCloseSequence) {
  WinKeyerSim sim;
  ASSERT_TRUE(sim.Ok()) << sim.Error();
  TfrmMain& w = Show();
  TSignalCloser closer(&w);
  w.edtDev->setText(QString::fromStdString(sim.SlavePath()));
  w.btnOpenKeyer->click();
  ASSERT_TRUE(w.KeyerOpen);

  for (const int signal : {SIGTERM, SIGINT}) {  // the second finds the window closed already
    ASSERT_EQ(std::raise(signal), 0);
    const QDeadlineTimer deadline(5000);
    do {
      QCoreApplication::processEvents();
    } while (w.isVisible() && !deadline.hasExpired());
  }
  EXPECT_FALSE(w.isVisible());
  EXPECT_TRUE(sim.WaitFor({0x00, 0x03}, 5s)) << "the keyer got its host close";
  EXPECT_FALSE(w.CWKeyer);
  EXPECT_TRUE(std::filesystem::exists(settings_)) << "the settings were saved";
}

}  // namespace
}  // namespace tonebridge
