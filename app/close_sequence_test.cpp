// The close sequence: keyer closed and objects freed first, then the settings saved, then the
// application ends; and the failures of loading and saving the settings.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include "app/app_identity.h"
#include "keyer/uCWKeying.h"
#include "server/command_server.h"
#include "tests/app/window_fixture.h"
#include "tools/winkeyer_sim/winkeyer_sim.h"

namespace tonebridge {
namespace {

using namespace std::chrono_literals;

const std::string kTail =
    "\n\nPress OK to ignore and risk data corruption.\nPress Cancel to kill the program.";

// True when a UDP socket can bind 0.0.0.0:`port` (nobody holds it any more).
bool PortIsFree(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return free;
}

TEST_F(WindowTest, KeyerIsClosedBeforeTheSettingsAreWritten) {
  WinKeyerSim sim;
  ASSERT_TRUE(sim.Ok()) << sim.Error();
  keyer_sim_ = &sim;
  // The settings file's path is asked for by FormShow (and to read sections the window never
  // writes, at the keyer's open and the server's start), then once by FormClose right before it
  // writes: at that moment the keyer's host close must already be on the line and the file must
  // not have been touched yet.
  int asked = 0;
  bool closing = false;
  bool host_close_before_save = false;
  bool file_untouched_before_save = false;
  bool objects_gone_before_save = false;
  window_ = std::make_unique<TfrmMain>([&]() -> std::string {
    ++asked;
    if (closing) {
      host_close_before_save = sim.WaitFor({0x00, 0x03}, 5s);
      file_untouched_before_save = !std::filesystem::exists(settings_);
      objects_gone_before_save = !window_->CWKeyer && !window_->udp;
    }
    return settings_;
  });
  TfrmMain& w = *window_;
  w.show();
  w.edtDev->setText(QString::fromStdString(sim.SlavePath()));
  w.edtSpeed->setText("25");
  w.btnOpenKeyer->click();
  ASSERT_TRUE(w.KeyerOpen);
  w.edtPort->setText("0");
  w.btnServer->click();
  ASSERT_TRUE(w.ServerRunning);
  const uint16_t port = BoundPort(w.udp->Handle());
  ASSERT_NE(port, 0);
  EXPECT_FALSE(PortIsFree(port));

  const int asked_before_close = asked;
  closing = true;
  EXPECT_TRUE(w.close());
  EXPECT_EQ(asked, asked_before_close + 1);
  EXPECT_TRUE(host_close_before_save);
  EXPECT_TRUE(file_untouched_before_save);
  EXPECT_TRUE(objects_gone_before_save);
  EXPECT_TRUE(PortIsFree(port)) << "the listener's socket is closed";
  EXPECT_FALSE(w.isVisible());
  EXPECT_EQ(ReadFile(settings_),
            "[Main]\nwidth=382\nheight=487\ntop=10\nleft=10\nspeed=25\nport=0\ndevice=" +
                sim.SlavePath() + "\n");
  const std::vector<uint8_t> received = sim.Received();
  ASSERT_GE(received.size(), 2u);
  EXPECT_EQ(std::vector<uint8_t>(received.end() - 2, received.end()),
            (std::vector<uint8_t>{0x00, 0x03}))
      << "nothing follows the host close";
}

TEST_F(WindowTest, QuitClosesTheServerSavesAndEndsTheApplication) {
  // The settings path is asked for at show, at the server's start (its [Server] section) and
  // right before the save: by then the port must be free again.
  int asked = 0;
  uint16_t port = 0;
  bool port_free_before_save = false;
  window_ = std::make_unique<TfrmMain>([&]() -> std::string {
    if (++asked == 3) port_free_before_save = PortIsFree(port);
    return settings_;
  });
  TfrmMain& w = *window_;
  w.show();
  w.edtPort->setText("0");
  w.btnServer->click();
  ASSERT_TRUE(w.ServerRunning);
  port = BoundPort(w.udp->Handle());

  QApplication::setQuitOnLastWindowClosed(true);
  QTimer::singleShot(0, w.btnServer, [&] { w.btnServer->click(); });
  QTimer bound;  // never hang; gone with this test
  bound.setSingleShot(true);
  QObject::connect(&bound, &QTimer::timeout, [] { QApplication::exit(1); });
  bound.start(10000);
  const int status = QApplication::exec();
  QApplication::setQuitOnLastWindowClosed(false);

  EXPECT_EQ(status, 0) << "the event loop ended because the window closed";
  EXPECT_FALSE(w.isVisible());
  EXPECT_FALSE(w.udp);
  EXPECT_FALSE(w.CWKeyer);
  EXPECT_EQ(asked, 3);
  EXPECT_TRUE(port_free_before_save) << "the socket is closed before the settings are saved";
  EXPECT_EQ(w.btnServer->text(), "Start server");
  EXPECT_EQ(w.lblInfo->text(), "Server is NOT running");
  EXPECT_NE(ReadFile(settings_).find("port=0\n"), std::string::npos);
}

TEST_F(WindowTest, ClosingSavesTheFieldsAndAnEmptyFieldLosesItsKey) {
  WriteFile(settings_, "[Radio]\nrig=IC-7300\n\n[Main]\n; by hand\nport=7000\n");
  TfrmMain& w = Show();
  EXPECT_EQ(w.edtPort->text(), "7000");
  w.edtPort->clear();
  w.edtSpeed->setText("28");
  EXPECT_TRUE(w.close());
  EXPECT_EQ(ReadFile(settings_),
            "[Radio]\nrig=IC-7300\n\n[Main]\n; by hand\nwidth=382\nheight=487\ntop=10\nleft=10\n"
            "speed=28\ndevice=/dev/ttyUSB0\n");
  EXPECT_EQ(Show().edtPort->text(), "6789") << "the next start shows the default";
}

TEST_F(WindowTest, UnreadableSettingsAreReportedAndTheLayoutStays) {
  std::filesystem::create_directory(settings_);  // there, but not readable as a file
  TDialogAnswerer answer(QMessageBox::Ok);
  TfrmMain& w = Show();
  ASSERT_TRUE(answer.Seen());
  EXPECT_EQ(answer.Text(), "Unable to open file \"" + settings_ +
                               "\": not a regular file (a directory)." + kTail);
  EXPECT_TRUE(w.isVisible());
  EXPECT_EQ(w.pos(), QPoint(431, 211));
  EXPECT_EQ(w.size(), QSize(382, 487));
  EXPECT_EQ(w.edtSpeed->text(), "30");
  EXPECT_EQ(w.edtPort->text(), "6789");
}

TEST_F(WindowTest, FailedSaveIsReportedAndTheCloseCompletes) {
  settings_ = dir_.File("missing-dir/tonebridge.cfg");
  TfrmMain& w = Show();
  TDialogAnswerer answer(QMessageBox::Ok);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(w.close());
  const std::string captured = testing::internal::GetCapturedStderr();
  const std::string diagnostic = captured.substr(0, captured.find('\n') + 1);  // Qt may add more
  ASSERT_TRUE(answer.Seen());
  EXPECT_EQ(answer.Text(), "Unable to create file \"" + settings_ + "\"." + kTail);
  // The dialog keeps to its message; the diagnostic line says why the save failed.
  EXPECT_EQ(diagnostic, ApplicationName() + ": error: Unable to create file \"" + settings_ +
                            "\": creating the temporary file [2]: No such file or directory\n");
  EXPECT_FALSE(w.isVisible());
  EXPECT_FALSE(w.CWKeyer);
  EXPECT_FALSE(w.udp);
  EXPECT_FALSE(std::filesystem::exists(dir_.File("missing-dir")));
}

}  // namespace
}  // namespace tonebridge
