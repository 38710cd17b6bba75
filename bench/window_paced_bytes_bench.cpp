// 1,000 bytes of text through the window (its server and keyer opened with its buttons, on Qt's
// offscreen platform) to the simulated WinKeyer, which takes them off its line at the line's
// rate: from the first datagram to the last byte, against the line's own time for 1,000 bytes.
// Goal: within 5 %. Three runs, each printed with the load; the window's event loop runs on the
// main thread, the measurement on another.
#include <unistd.h>

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app/fMain.h"
#include "bench/lib/paced.h"
#include "server/command_server.h"
#include "tests/support/temp_dir.h"

namespace tonebridge::bench {
namespace {

constexpr int kRuns = 3;

int Run(int argc, char* argv[]) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  // The window traces every byte on standard output: the figures go to the original one.
  FILE* figures = ::fdopen(::dup(STDOUT_FILENO), "w");
  if (figures == nullptr || std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
  QApplication application(argc, argv);
  TArrivals arrivals;
  WinKeyerSim keyer(StampingOptions(arrivals));
  if (!keyer.Ok()) {
    std::fprintf(stderr, "no pseudo-terminal\n");
    return 1;
  }
  test_support::TTempDir dir;
  const std::string settings = dir.File("tonebridge.cfg");
  TfrmMain window([&] { return settings; });
  window.show();
  window.edtDev->setText(QString::fromStdString(keyer.SlavePath()));
  window.edtSpeed->setText("25");
  const uint16_t free_port = FreePort();
  window.edtPort->setText(QString::number(free_port));
  window.btnOpenKeyer->click();
  window.btnServer->click();
  const uint16_t port = window.udp ? window.udp->Port() : 0;
  if (!window.KeyerOpen || port == 0) {
    std::fprintf(stderr, "the window did not open the keyer and start its server\n");
    return 1;
  }
  bool ok = true;
  std::thread measure([&] {
    for (int run = 0; ok && run < kRuns; ++run) {
      const std::optional<double> seconds = PacedBytesSeconds(port, arrivals);
      ok = seconds.has_value();
      if (ok) PrintPaced("the window", *seconds, 0.05, figures);
      std::fflush(figures);
    }
    if (!ok) std::fprintf(stderr, "the bytes did not all reach the keyer\n");
    QMetaObject::invokeMethod(&application, [] { QApplication::quit(); });
  });
  application.exec();
  measure.join();
  window.close();
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace tonebridge::bench

int main(int argc, char* argv[]) {
  return tonebridge::bench::Run(argc, argv);
}
