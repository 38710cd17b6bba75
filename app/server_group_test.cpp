// The server group: datagrams from a client reach the keyer through the window's event loop;
// listener failures reach the log.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "keyer/uCWKeying.h"
#include "server/command_server.h"
#include "tests/app/window_fixture.h"
#include "tests/keyer/keyer_text.h"
#include "tools/winkeyer_sim/winkeyer_sim.h"

namespace tonebridge {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// What a server that listens on every address for every sender logs at its start.
const std::string kOpenServerLine =
    "Taking messages from every sender on every address; to keep the station local, put "
    "\"listen = 127.0.0.1\" (this machine only) or \"allow = \" and the loggers' addresses "
    "(\"allow = 127.0.0.1, 192.168.1.20\") under [Server] in the settings file";

bool Contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST_F(WindowTest, DatagramsAreKeyedAndLogged) {
  WinKeyerSim sim;
  ASSERT_TRUE(sim.Ok()) << sim.Error();
  keyer_sim_ = &sim;
  TfrmMain& w = Show();
  w.edtDev->setText(QString::fromStdString(sim.SlavePath()));
  w.edtSpeed->setText("20");
  w.btnOpenKeyer->click();
  ASSERT_TRUE(w.KeyerOpen);
  w.edtPort->setText("0");
  w.btnServer->click();
  ASSERT_TRUE(w.ServerRunning);
  EXPECT_EQ(w.btnServer->text(), "Quit");
  EXPECT_EQ(w.lblInfo->text(), "Server is running");
  const uint16_t port = BoundPort(w.udp->Handle());
  // The open with the stored speed 0, then the field's speed 20.
  ASSERT_TRUE(sim.WaitFor({0x0D, 0x0D, 0x0D, 0x00, 0x04, 0x14, 0x00, 0x02, 0x02, 0, 0x02, 20}, 5s));
  sim.Clear();
  // The keyer takes nothing else for 50 ms after a speed command, and the 02 14 was written
  // before the simulator saw it: from 50 ms on, the text comes to a quiet line.
  const auto pause_over = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
  ASSERT_TRUE(WaitUntil([&] { return std::chrono::steady_clock::now() >= pause_over; }));

  SendDatagram(port, "cq?\r\n");
  SendDatagram(port,
               "\x1b"
               "225");
  SendDatagram(port,
               "\x1b"
               "4");
  ASSERT_TRUE(WaitUntil([&] { return Log().size() >= 6; }));
  EXPECT_EQ(Log(), (std::vector<std::string>{"Keyer is online", "Firmware version: 23",
                                             kOpenServerLine, "Sending ...cq?",
                                             "Setting speed to 25 WPM", "Sending stopped"}));
  // The text C, Q, the merged U D for '?' leaves at the line's pace; the speed command and the
  // clear-buffer command never wait behind it, and the abort drops what has not gone yet. So
  // the keyer gets a part of the text (whole units, at least the C, which a quiet line takes at
  // once) with 02 19 between two units, and 0A last.
  ASSERT_TRUE(sim.WaitFor({0x0A}, 5s));
  Bytes got = sim.Received();
  ASSERT_EQ(got.back(), 0x0A) << HexBytes(got);
  got.pop_back();
  const Bytes speed_command = {0x02, 25};
  const auto speed =
      std::search(got.begin(), got.end(), speed_command.begin(), speed_command.end());
  ASSERT_NE(speed, got.end()) << HexBytes(got);
  const Bytes before(got.begin(), speed);
  Bytes text = before;
  text.insert(text.end(), speed + 2, got.end());
  const Bytes message = {0x43, 0x51, 0x1B, 0x55, 0x44};
  EXPECT_FALSE(before.empty());
  EXPECT_TRUE(test_support::IsUnitPrefix(before, message)) << HexBytes(got);
  EXPECT_TRUE(test_support::IsUnitPrefix(text, message)) << HexBytes(got);
  EXPECT_EQ(w.CWKeyer->Deadline(), std::nullopt) << "nothing waits after the abort";
}

// The [Keyer] dialect of the settings file, read when the server starts: messages are read as
// cwdaemon reads them ('<' is SK), and a reset stops sending (0A) and sends the [Keyer] section
// and the speed field's speed again.
TEST_F(WindowTest, TheSettingsFilesDialectIsReadWhenTheServerStarts) {
  WriteFile(settings_, "[Keyer]\ndialect = cwdaemon\nweight = 60\n");
  WinKeyerSim sim;
  ASSERT_TRUE(sim.Ok()) << sim.Error();
  keyer_sim_ = &sim;
  TfrmMain& w = Show();
  w.edtDev->setText(QString::fromStdString(sim.SlavePath()));
  w.edtSpeed->setText("20");
  w.btnOpenKeyer->click();
  ASSERT_TRUE(w.KeyerOpen);
  w.edtPort->setText("0");
  w.btnServer->click();
  ASSERT_TRUE(w.ServerRunning);
  const uint16_t port = BoundPort(w.udp->Handle());
  // The open with the stored speed 0 and the weight, then the field's speed 20.
  ASSERT_TRUE(sim.WaitFor(
      {0x0D, 0x0D, 0x0D, 0x00, 0x04, 0x14, 0x00, 0x02, 0x02, 0, 0x03, 60, 0x02, 20}, 5s));
  sim.Clear();
  const auto pause_over = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
  ASSERT_TRUE(WaitUntil([&] { return std::chrono::steady_clock::now() >= pause_over; }));

  // The window's loop reads the datagrams: the waits let it run.
  const auto received = [&sim](size_t count) {
    return WaitUntil([&] { return sim.Received().size() >= count; });
  };
  SendDatagram(port, "e<");
  ASSERT_TRUE(received(4));
  SendDatagram(port,
               "\x1b"
               "0");
  ASSERT_TRUE(received(9));
  EXPECT_EQ(HexBytes(sim.Received()), "45 1B 53 4B 0A 03 3C 02 14");
  EXPECT_TRUE(Contains(Log(), "Messages are read as cwdaemon reads them"));
}

TEST_F(WindowTest, PortInUseIsLoggedAndTheServerStaysStopped) {
  const int holder = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const uint16_t taken = BoundPort(holder);

  TfrmMain& w = Show();
  w.edtPort->setText(QString::number(taken));
  testing::internal::CaptureStdout();
  w.btnServer->click();
  const std::string out = testing::internal::GetCapturedStdout();
  ::close(holder);
  EXPECT_EQ(out, "Error on bind [98]: Address already in use\n") << "on standard output too";
  EXPECT_EQ(Log(), (std::vector<std::string>{"Error on bind [98]: Address already in use"}));
  EXPECT_FALSE(w.ServerRunning);
  EXPECT_EQ(w.btnServer->text(), "Start server");
  EXPECT_EQ(w.lblInfo->text(), "Server is stopped");

  // Pressed again on a free port, it starts.
  w.edtPort->setText(" 0");
  w.btnServer->click();
  EXPECT_TRUE(w.ServerRunning);
}

TEST_F(WindowTest, ReadFailureThatClosesTheSocketShowsTheServerIsDown) {
  TfrmMain& w = Show();
  w.edtPort->setText("0");
  w.btnServer->click();
  ASSERT_TRUE(w.ServerRunning);
  // Something that is not a socket takes the listener's descriptor: always readable, and
  // every read of it fails.
  const int not_a_socket = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(::dup3(not_a_socket, w.udp->Handle(), O_CLOEXEC), 0);
  ::close(not_a_socket);

  ASSERT_TRUE(WaitUntil([&] { return w.lblInfo->text() == "Server is NOT running"; }));
  EXPECT_FALSE(w.udp->Running());
  EXPECT_TRUE(Contains(Log(), "Get error [88]: Socket operation on non-socket"));
  EXPECT_TRUE(Contains(Log(), "Server is NOT running"));
  EXPECT_EQ(w.btnServer->text(), "Quit") << "Quit still ends the program";
  EXPECT_TRUE(w.ServerRunning);
}

// A [Server] value that cannot be used, or a settings file that cannot be read, never leaves the
// server listening wider than asked: it does not start, and the log says why.
TEST_F(WindowTest, AServerSectionThatCannotBeUsedKeepsTheServerFromStarting) {
  const std::string comment_hint =
      " (a comment must stand on a line of its own, not after a value)";
  const struct {
    const char* settings;  // nullptr: the settings file is a directory
    std::string reason;
  } cases[] = {
      {"[Server]\nallow = 127.0.0.1 ; the logger\n",
       "allow: '127.0.0.1 ; the logger' is not an IPv4 address or a.b.c.d/N block" + comment_hint},
      {"[Server]\nallow = 127.0.0.1, everyone\n",
       "allow: 'everyone' is not an IPv4 address or a.b.c.d/N block"},
      {"[Server]\nlisten = 127.0.0.1 ; local only\n",
       "listen: '127.0.0.1 ; local only' is not an IPv4 address" + comment_hint},
      {nullptr, "Unable to open file \"" + settings_ +
                    "\": not a regular file (a directory): the [Server] section cannot be read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    ::unlink(settings_.c_str());
    if (c.settings != nullptr) {
      WriteFile(settings_, c.settings);
    }
    TfrmMain& w = Show();
    // Made unreadable after the window has read its fields from it.
    if (c.settings == nullptr) {
      ASSERT_EQ(::mkdir(settings_.c_str(), 0700), 0);
    }
    w.edtPort->setText("0");
    w.btnServer->click();
    EXPECT_FALSE(w.ServerRunning);
    EXPECT_FALSE(w.udp->Running());
    EXPECT_EQ(w.btnServer->text(), "Start server");
    EXPECT_EQ(w.lblInfo->text(), "Server is NOT running");
    EXPECT_EQ(Log(), (std::vector<std::string>{c.reason, "Server is NOT running"}));
    window_.reset();
    if (c.settings == nullptr) ::rmdir(settings_.c_str());
  }
}

TEST_F(WindowTest, AServerOpenToEverySenderSaysSoOnceAndAValueOnALineOfItsOwnIsUsed) {
  WriteFile(settings_, "[Server]\n; the logger\nallow = 127.0.0.1\n");
  TfrmMain& w = Show();
  w.edtPort->setText("0");
  w.btnServer->click();
  ASSERT_TRUE(w.ServerRunning);
  EXPECT_TRUE(w.udp->Allowed().Allows(in_addr{htonl(INADDR_LOOPBACK)}));
  EXPECT_FALSE(w.udp->Allowed().Allows(in_addr{htonl(INADDR_LOOPBACK + 1)}));
  EXPECT_EQ(Log(), std::vector<std::string>{}) << "a server for one sender is not open to all";
  window_.reset();

  ::unlink(settings_.c_str());
  TfrmMain& open = Show();
  open.edtPort->setText("0");
  open.btnServer->click();
  ASSERT_TRUE(open.ServerRunning);
  EXPECT_EQ(Log(), std::vector<std::string>{kOpenServerLine});
}

}  // namespace
}  // namespace tonebridge
