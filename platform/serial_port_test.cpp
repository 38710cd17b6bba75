#include "platform/serial_port.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>

#include "tests/support/fd_wait.h"
#include "tests/support/pty_master.h"
#include "tests/support/temp_dir.h"

namespace tonebridge {
namespace {

using Bytes = std::vector<uint8_t>;
using test_support::PtyMaster;

void ExpectError(const TStatus& status, int code, const std::string& text) {
  EXPECT_EQ(status.Code(), code);
  EXPECT_EQ(status.Text(), text);
}

// What the keyer's open does with the port, step by step; the first failure.
TStatus ConnectAsKeyer(TSerialPort& port, const std::string& device) {
  TStatus status = port.Connect(device);
  status.Update(port.Configure(1200, 8, 'N', 2, false, false));
  status.Update(port.SetDtr(true));
  status.Update(port.SetRts(false));
  return status;
}

// The byte a read hands out; 0 when it fails.
uint8_t ByteRead(TSerialPort& port, int timeout_ms) {
  uint8_t byte = 0;
  (void)port.RecvByte(timeout_ms, byte);
  return byte;
}

TEST(SerialCharacterTimeTest, StartDataParityAndStopBitsAtTheBaudRate) {
  using std::chrono::microseconds;
  EXPECT_EQ(CharacterTime(1200, 8, false, true), microseconds(9167)) << "11 bits: 9166.7 us";
  EXPECT_EQ(CharacterTime(1200, 7, true, false), microseconds(8334)) << "10 bits";
  EXPECT_EQ(CharacterTime(9600, 8, false, false), microseconds(1042)) << "10 bits";
  EXPECT_EQ(CharacterTime(115200, 5, false, false), microseconds(61)) << "7 bits";
}

TEST(SerialDevicePathTest, MapsComNamesOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"COM1", "/dev/ttyS0"},
      {"com10", "/dev/ttyS9"},
      {"Com3", "/dev/ttyS2"},
      {"COM0", "COM0"},
      {"COM", "COM"},
      {"COM1x", "COM1x"},
      {"/dev/ttyUSB0", "/dev/ttyUSB0"},
      {"", ""},
  };
  for (const auto& [name, path] : cases) EXPECT_EQ(SerialDevicePath(name), path) << name;
}

TEST(SerialPortTest, MissingDeviceLeavesBadFileNumberAndSendsNothing) {
  TSerialPort port;
  ExpectError(port.Connect("/nonexistent/ttyUSB9"), ENOENT, "No such file or directory");
  EXPECT_FALSE(port.Connected());
  ExpectError(port.Configure(1200, 8, 'N', 2, false, false), 9, "Bad file number");
  ExpectError(port.SetDtr(true), 9, "Bad file number");
  ExpectError(port.SetRts(false), 9, "Bad file number");
  ExpectError(port.SendByte(0x0D), 9994, "Instance not yet connected");
  ExpectError(port.SendString("CQ"), 9994, "Instance not yet connected");
  EXPECT_FALSE(port.CanRead(0).Ok());
  uint8_t byte = 0xFF;
  ExpectError(port.RecvByte(0, byte), 9994, "Instance not yet connected");
  EXPECT_EQ(byte, 0);
}

TEST(SerialPortTest, DeviceThatIsNoTerminalIsNotATypewriter) {
  TSerialPort port;
  ExpectError(port.Connect("/dev/null"), 0, "OK");
  EXPECT_TRUE(port.Connected());
  ExpectError(port.Configure(1200, 8, 'N', 2, false, false), 25, "Not a typewriter");
  ExpectError(port.SetDtr(true), 25, "Not a typewriter");
  ExpectError(port.SetRts(false), 25, "Not a typewriter");
}

TEST(SerialPortTest, PseudoTerminalOpensRawAt1200With2StopBits) {
  PtyMaster master;
  ASSERT_FALSE(master.SlavePath().empty());
  TSerialPort port;
  ExpectError(ConnectAsKeyer(port, master.SlavePath()), 0, "OK");
  ASSERT_TRUE(port.Connected());

  const int flags = ::fcntl(port.Handle(), F_GETFL);
  EXPECT_NE(flags & O_NONBLOCK, 0) << "non-blocking after the open: every wait has a bound";
  EXPECT_NE(::fcntl(port.Handle(), F_GETFD) & FD_CLOEXEC, 0);

  termios t{};
  ASSERT_EQ(::tcgetattr(port.Handle(), &t), 0);
  EXPECT_EQ(t.c_iflag, 0u);
  EXPECT_EQ(t.c_oflag, 0u);
  EXPECT_EQ(t.c_lflag, 0u);
  EXPECT_EQ(t.c_cflag & ~CBAUD, static_cast<tcflag_t>(CREAD | CLOCAL | HUPCL | CS8 | CSTOPB));
  EXPECT_EQ(::cfgetispeed(&t), static_cast<speed_t>(B1200));
  EXPECT_EQ(::cfgetospeed(&t), static_cast<speed_t>(B1200));
  EXPECT_EQ(t.c_cc[VMIN], 1);
  EXPECT_EQ(t.c_cc[VTIME], 0);

  // already connected: the connection stays
  ExpectError(port.Connect("/elsewhere"), 9992, "Instance already in use");
  EXPECT_TRUE(port.Connected());
  ExpectError(port.Configure(1200, 8, 'N', 2, false, false), 0, "OK");
}

TEST(SerialPortTest, RejectsLineSettingsItCannotMake) {
  PtyMaster master;
  TSerialPort port;
  ASSERT_TRUE(port.Connect(master.SlavePath()).Ok());
  EXPECT_EQ(port.Configure(1234, 8, 'N', 2, false, false).Code(), EINVAL);
  EXPECT_EQ(port.Configure(1200, 9, 'N', 2, false, false).Code(), EINVAL);
  EXPECT_EQ(port.Configure(1200, 8, 'X', 2, false, false).Code(), EINVAL);
  ExpectError(port.Configure(9600, 7, 'E', 0, true, false), 0, "OK");
  termios t{};
  ASSERT_EQ(::tcgetattr(port.Handle(), &t), 0);
  // (a pty keeps 8 bits without parity whatever is asked, so only the flow control shows)
  EXPECT_EQ(t.c_iflag & (IXON | IXOFF), static_cast<tcflag_t>(IXON | IXOFF));
}

TEST(SerialPortTest, SendsAndReceivesExactBytes) {
  PtyMaster master;
  TSerialPort port;
  ASSERT_TRUE(ConnectAsKeyer(port, master.SlavePath()).Ok());
  ExpectError(port.SendByte(0x00), 0, "OK");
  ExpectError(port.SendString(std::string("\x04\x14\xE9", 3)), 0, "OK");
  EXPECT_EQ(master.Read(4), (Bytes{0x00, 0x04, 0x14, 0xE9}));

  EXPECT_EQ(port.CanRead(10).Code(), ETIMEDOUT) << "nothing came";
  uint8_t byte = 0xFF;
  EXPECT_EQ(port.RecvByte(0, byte).Code(), ETIMEDOUT);
  EXPECT_EQ(byte, 0);

  master.Write({0x14, 0xC0, 0x17});
  ASSERT_TRUE(port.CanRead(1000).Ok());
  Bytes got;
  TStatus read;
  while (got.size() < 3 && port.CanRead(1000).Ok() && (read = port.RecvByte(0, byte)).Ok()) {
    got.push_back(byte);
  }
  EXPECT_EQ(got, (Bytes{0x14, 0xC0, 0x17}));
  ExpectError(read, 0, "OK");
  ExpectError(port.DrainOutput(), 0, "OK");
}

TEST(SerialPortTest, ConnectAndCloseDiscardInputButNotBytesAlreadySent) {
  PtyMaster master;
  TSerialPort port;
  ASSERT_TRUE(ConnectAsKeyer(port, master.SlavePath()).Ok());
  master.Write({0x55, 0x56});
  ASSERT_TRUE(port.CanRead(1000).Ok());
  ASSERT_TRUE(port.SendString(std::string("\x00\x03", 2)).Ok());
  port.Close();
  EXPECT_FALSE(port.Connected());
  EXPECT_EQ(master.Read(2), (Bytes{0x00, 0x03})) << "the last bytes before the close arrive";

  master.Write({0x77});
  TSerialPort other;
  (void)other.Connect(master.SlavePath());
  // The pty sees no carrier: the non-blocking open must not wait for one.
  ASSERT_TRUE(other.Connected());
  ASSERT_TRUE(other.Configure(1200, 8, 'N', 2, false, false).Ok());
  EXPECT_FALSE(other.CanRead(10).Ok()) << "stale input is discarded on connect";
}

TEST(SerialPortTest, VanishedDeviceFailsReadsInsteadOfBlocking) {
  PtyMaster master;
  TSerialPort port;
  ASSERT_TRUE(ConnectAsKeyer(port, master.SlavePath()).Ok());
  master.CloseMaster();  // the other end is gone, as an unplugged USB adapter
  ASSERT_TRUE(port.CanRead(1000).Ok());
  uint8_t byte = 0xFF;
  EXPECT_NE(port.RecvByte(0, byte).Code(), 0);
  EXPECT_EQ(byte, 0);
}

// A SIGALRM every 20 ms while alive, its handler installed without SA_RESTART, so that every
// wait in between ends with EINTR. The earlier handler and timer come back afterwards.
class InterruptionStorm {
 public:
  InterruptionStorm() {
    struct sigaction action = {};
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGALRM, &action, &previous_action_);
    const itimerval every_20ms = {{0, 20000}, {0, 20000}};
    ::setitimer(ITIMER_REAL, &every_20ms, &previous_timer_);
  }
  ~InterruptionStorm() {
    ::setitimer(ITIMER_REAL, &previous_timer_, nullptr);
    ::sigaction(SIGALRM, &previous_action_, nullptr);
  }

 private:
  struct sigaction previous_action_ = {};
  itimerval previous_timer_ = {};
};

// A burst far bigger than what a pseudo-terminal holds when nobody reads its other end.
const std::string kBurst(1 << 20, 'E');

TEST(SerialPortStallTest, LineThatTakesNoBytesEndsTheWriteAfterTwoSeconds) {
  PtyMaster master;  // opened, never read: as a virtual port whose peer stopped reading
  TSerialPort port;
  ASSERT_EQ(ConnectAsKeyer(port, master.SlavePath()).Code(), 0);
  const auto start = std::chrono::steady_clock::now();
  TStatus written;
  {
    InterruptionStorm storm;  // interrupted waits go on with the time left
    written = port.SendString(kBurst);
  }
  const auto waited = std::chrono::steady_clock::now() - start;
  ExpectError(written, 9997, "Write timeout: the line took no bytes for 2 s");
  EXPECT_GE(waited, std::chrono::seconds(2)) << "it gave up only after two quiet seconds";

  // still full: the next write gives up the same way
  ExpectError(port.SendByte(0x0A), 9997, "Write timeout: the line took no bytes for 2 s");
  // nothing of it waits in this side's queue: at once
  ExpectError(port.DrainOutput(), 0, "OK");
  EXPECT_TRUE(port.Connected()) << "what to do about it is the caller's";
}

// True once the pseudo-terminal at `path` has no room for another byte (nobody reads its other
// end); false when that has not happened within ten seconds.
bool WaitUntilLineFull(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool room = true;
  while ((room = test_support::WaitForEvents(fd, POLLOUT, 0)) &&
         std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::close(fd);
  return !room;
}

TEST(SerialPortStallTest, SlowLineIsNotTakenForAStoppedOne) {
  PtyMaster master;
  TSerialPort port;
  ASSERT_TRUE(ConnectAsKeyer(port, master.SlavePath()).Ok());
  const std::string burst(512 * 1024, 'S');
  // The other end takes nothing for 1.2 s each time the line is full, twice: two stalls shorter
  // than the limit, together longer than it.
  std::thread reader([&] {
    size_t got = 0;
    for (int stall = 0; stall < 2; ++stall) {
      ASSERT_TRUE(WaitUntilLineFull(master.SlavePath()));
      std::this_thread::sleep_for(std::chrono::milliseconds(1200));
      got += master.Read(64 * 1024).size();
    }
    while (got < burst.size()) {
      const Bytes bytes = master.Read(burst.size() - got);
      if (bytes.empty()) break;
      got += bytes.size();
    }
    EXPECT_EQ(got, burst.size());
  });
  ExpectError(port.SendString(burst), 0, "OK");
  reader.join();
}

TEST(SerialPortStallTest, DeviceGoneWhileAWriteWaitsEndsItWithIoError) {
  PtyMaster master;
  TSerialPort port;
  ASSERT_TRUE(ConnectAsKeyer(port, master.SlavePath()).Ok());
  std::thread unplug([&] {
    ASSERT_TRUE(WaitUntilLineFull(master.SlavePath()));
    master.CloseMaster();  // as a USB adapter pulled out while the write waits for room
  });
  const TStatus written = port.SendString(kBurst);
  unplug.join();
  ExpectError(written, 5, "I/O error");
}

TEST(SerialPortStallTest, HungUpLineFailsWritesWithIoError) {
  PtyMaster master;
  TSerialPort port;
  ASSERT_TRUE(ConnectAsKeyer(port, master.SlavePath()).Ok());
  master.CloseMaster();  // the other end is gone, as an unplugged USB adapter
  ExpectError(port.SendByte(0x0D), 5, "I/O error");
  ExpectError(port.SendString(kBurst), 5, "I/O error");
}

}  // namespace
}  // namespace tonebridge

namespace tonebridge {
namespace {

// Whether the terminal that `fd` is open on is in exclusive mode.
int ExclusiveMode(int fd) {
  int on = -1;
  if (::ioctl(fd, TIOCGEXCL, &on) != 0) return -1;
  return on;
}

TEST(SerialPortExclusiveTest, SecondPortFindsTheDeviceBusyAndLeavesItUntouched) {
  PtyMaster master;
  TSerialPort holder;
  ASSERT_TRUE(ConnectAsKeyer(holder, master.SlavePath()).Ok());
  ASSERT_TRUE(holder.Connected());
  EXPECT_EQ(holder.ConnectFailure(), 0) << "a terminal needs no cause";
  master.Write({0x55});  // waits for the holder to read it
  termios before{};
  ASSERT_EQ(::tcgetattr(holder.Handle(), &before), 0);

  // The tests run as root, whom the terminal's exclusive mode lets in: the lock must stop it.
  TSerialPort second;
  ExpectError(second.Connect(master.SlavePath()), 16, "Device or resource busy");
  EXPECT_FALSE(second.Connected());
  EXPECT_EQ(second.ConnectFailure(), EBUSY);
  (void)second.Configure(1200, 8, 'N', 2, false, false);
  (void)second.SetDtr(true);
  (void)second.SendByte(0x0D);
  EXPECT_EQ(master.Read(1), Bytes{}) << "nothing of the second port reaches the keyer";

  termios after{};
  ASSERT_EQ(::tcgetattr(holder.Handle(), &after), 0);
  EXPECT_EQ(after.c_cflag, before.c_cflag) << "the holder's line setting is left alone";
  EXPECT_EQ(::cfgetospeed(&after), ::cfgetospeed(&before));
  EXPECT_EQ(ByteRead(holder, 1000), 0x55) << "the holder's input is not flushed";

  holder.Close();
  ExpectError(second.Connect(master.SlavePath()), 0, "OK");
  EXPECT_TRUE(second.Connected()) << "a device let go is free again";
}

TEST(SerialPortExclusiveTest, DeviceIsLockedAndExclusiveWhileConnectedOnly) {
  PtyMaster master;
  const int other = ::open(master.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  TSerialPort port;
  ASSERT_TRUE(port.Connect(master.SlavePath()).Ok());
  ASSERT_TRUE(port.Connected());
  EXPECT_EQ(ExclusiveMode(other), 1);
  EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0) << "another program cannot take the lock";

  port.Close();
  EXPECT_EQ(ExclusiveMode(other), 0) << "the terminal is left open to others";
  EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  ::close(other);
}

// Why each failed open failed, as the line tells it.
TEST(SerialPortConnectFailureTest, EachFailedOpenTellsWhyInItsErrorNumber) {
  test_support::TTempDir dir;
  const std::string file = dir.File("keyer.txt");
  test_support::WriteFile(file, "not a keyer\n");
  PtyMaster master;
  struct Case {
    std::string device;
    int connect_error;
    int failure;
  };
  const Case cases[] = {
      {"/nonexistent/ttyUSB9", ENOENT, ENOENT},
      {dir.Path().string(), EISDIR, EISDIR},
      {file, 0, ENOTTY},
      {"/dev/null", 0, ENOTTY},
      {master.SlavePath(), 0, 0},
  };
  for (const Case& c : cases) {
    TSerialPort port;
    EXPECT_EQ(port.Connect(c.device).Code(), c.connect_error) << c.device;
    EXPECT_EQ(port.ConnectFailure(), c.failure) << c.device;
  }
}

}  // namespace
}  // namespace tonebridge
