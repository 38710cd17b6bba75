#include "platform/serial_port.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <string_view>
#include <thread>

#include "platform/os_error.h"
#include "platform/sys_call.h"

namespace tonebridge {
namespace {

using Clock = std::chrono::steady_clock;

// A line that takes no byte for this long is taken for gone: the keyer stopped, or the peer of a
// virtual port stopped reading.
constexpr auto kStallLimit = std::chrono::seconds(2);
// The longest single wait for room before the write is tried again: a pseudo-terminal can make
// room (passing its queue on to the reader's side) without waking the writer.
constexpr int kRoomWaitSliceMs = 100;

int MillisecondsUntil(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<int64_t>(0, left.count()));
}

// Writes all of `bytes` to the non-blocking `fd`, waiting with poll while the line has no room.
// Fails with the OS error (5 "I/O error" for a hang-up), or with kErrWriteTimeout after
// kStallLimit in which the line took no byte. EINTR is retried with the time left.
TStatus WriteWithin(int fd, std::string_view bytes) {
  Clock::time_point deadline = Clock::now() + kStallLimit;
  while (!bytes.empty()) {
    const auto written = SysCallOnce([&] { return ::write(fd, bytes.data(), bytes.size()); });
    if (written.value > 0) {
      bytes.remove_prefix(static_cast<size_t>(written.value));
      deadline = Clock::now() + kStallLimit;  // progress: the line is alive
      continue;
    }
    if (written.Code() == EINTR) continue;
    if (!written.Ok() && written.Code() != EAGAIN) return written.status;
    const int left_ms = MillisecondsUntil(deadline);
    if (left_ms == 0) return TStatus::Error(kErrWriteTimeout);
    pollfd p{fd, POLLOUT, 0};
    const auto ready =
        SysCallOnce([&] { return ::poll(&p, 1, std::min(left_ms, kRoomWaitSliceMs)); });
    if (!ready.Ok() && ready.Code() != EINTR) return ready.status;
    if (ready.value <= 0 || (p.revents & POLLOUT) != 0) continue;  // again; the deadline decides
    if ((p.revents & POLLNVAL) != 0) return TStatus::Error(EBADF);
    return TStatus::Error(EIO);  // POLLHUP or POLLERR without room: the device has gone
  }
  return {};
}

speed_t BaudConstant(int baud) {
  switch (baud) {
    case 300:
      return B300;
    case 600:
      return B600;
    case 1200:
      return B1200;
    case 2400:
      return B2400;
    case 4800:
      return B4800;
    case 9600:
      return B9600;
    case 19200:
      return B19200;
    case 38400:
      return B38400;
    case 57600:
      return B57600;
    case 115200:
      return B115200;
    case 230400:
      return B230400;
    default:
      return B0;
  }
}

tcflag_t DataBitsFlag(int data_bits) {
  switch (data_bits) {
    case 5:
      return CS5;
    case 6:
      return CS6;
    case 7:
      return CS7;
    case 8:
      return CS8;
    default:
      return 0;
  }
}

// Waits at most `timeout_ms` for `fd` to become readable (or hung up), retrying EINTR with the
// time left. Gives the poll events, 0 on time-out, or the failure.
TSysResult<int> WaitReadable(int fd, int timeout_ms) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const auto ready = SysCallOnce([&] { return ::poll(&p, 1, timeout_ms); });
    if (ready.value > 0) return {p.revents, TStatus()};
    if (ready.Ok() || ready.Code() != EINTR) return ready;
    timeout_ms = MillisecondsUntil(deadline);
  }
}

}  // namespace

std::chrono::microseconds CharacterTime(int baud, int data_bits, bool parity, bool two_stop_bits) {
  const int64_t bits = 1 + data_bits + (parity ? 1 : 0) + (two_stop_bits ? 2 : 1);
  return std::chrono::microseconds((bits * 1000000 + baud - 1) / baud);
}

std::string SerialDevicePath(const std::string& device) {
  if (device.size() < 4 || device.size() > 12) return device;
  if (std::tolower(static_cast<unsigned char>(device[0])) != 'c' ||
      std::tolower(static_cast<unsigned char>(device[1])) != 'o' ||
      std::tolower(static_cast<unsigned char>(device[2])) != 'm') {
    return device;
  }
  const std::string digits = device.substr(3);
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return device;
  }
  const unsigned long number = std::stoul(digits);
  if (number == 0) return device;
  return "/dev/ttyS" + std::to_string(number - 1);
}

TSerialPort::~TSerialPort() {
  Close();
}

TStatus TSerialPort::Connect(const std::string& device) {
  if (fd_ >= 0) return TStatus::Error(kErrAlreadyOwned);
  buffer_.clear();
  buffer_pos_ = 0;
  connect_failure_ = 0;
  const std::string path = SerialDevicePath(device);
  // Non-blocking for good: the open does not wait for a carrier, and no later call can hold
  // the caller longer than its own bound.
  const auto opened =
      SysCall([&] { return ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK); });
  if (!opened.Ok()) {
    connect_failure_ = opened.Code();  // EBUSY too: a terminal in exclusive mode
    return opened.status;
  }
  const int fd = opened.value;
  // One program per keyer: a second one writing the same keyer would corrupt what both send.
  // The lock holds against root, which the terminal's exclusive mode does not stop. A device
  // that is held is let go at once, before anything touches it.
  if (SysCallOnce([fd] { return ::flock(fd, LOCK_EX | LOCK_NB); }).Code() == EWOULDBLOCK) {
    ::close(fd);
    connect_failure_ = EBUSY;
    return TStatus::Error(EBUSY);
  }
  ::ioctl(fd, TIOCEXCL);  // fails on what is no terminal; Configure reports that
  if (::isatty(fd) != 1) connect_failure_ = ENOTTY;
  fd_ = fd;
  connected_device_ = device;
  int lines = TIOCM_DTR | TIOCM_RTS;
  ::ioctl(fd_, TIOCMBIS, &lines);  // a terminal without modem lines simply has none to raise
  DiscardPending();
  return {};
}

TStatus TSerialPort::Configure(int baud, int data_bits, char parity, int stop_bits, bool soft_flow,
                               bool hard_flow) {
  const speed_t speed = BaudConstant(baud);
  const tcflag_t size = DataBitsFlag(data_bits);
  tcflag_t parity_flags = 0;
  bool parity_ok = true;
  switch (parity) {
    case 'N':
    case 'n':
      break;
    case 'E':
    case 'e':
      parity_flags = PARENB;
      break;
    case 'O':
    case 'o':
      parity_flags = PARENB | PARODD;
      break;
    default:
      parity_ok = false;
  }
  if (speed == B0 || size == 0 || !parity_ok) return TStatus::Error(EINVAL);
  termios settings{};  // raw: no input, output or local processing; all control chars 0
  settings.c_cflag = CREAD | CLOCAL | HUPCL | size | parity_flags;
  if (stop_bits != 0) settings.c_cflag |= CSTOPB;
  if (hard_flow) settings.c_cflag |= CRTSCTS;
  if (soft_flow) settings.c_iflag |= IXON | IXOFF;
  settings.c_cc[VMIN] = 1;
  settings.c_cc[VTIME] = 0;
  ::cfsetispeed(&settings, speed);
  ::cfsetospeed(&settings, speed);
  // An unconnected port gives EBADF here.
  const auto set = SysCall([&] { return ::tcsetattr(fd_, TCSANOW, &settings); });
  if (!set.Ok()) return set.status;
  byte_time_ = CharacterTime(baud, data_bits, parity_flags != 0, stop_bits != 0);
  return {};
}

TStatus TSerialPort::SetDtr(bool on) {
  return SetModemLine(TIOCM_DTR, on);
}

TStatus TSerialPort::SetRts(bool on) {
  return SetModemLine(TIOCM_RTS, on);
}

TStatus TSerialPort::SetModemLine(int line, bool on) {
  int bits = 0;
  if (const auto got = SysCallOnce([&] { return ::ioctl(fd_, TIOCMGET, &bits); }); !got.Ok()) {
    // Pseudo-terminals and the virtual ports of socat or ser2net have no modem lines: such a
    // terminal is still a fine line to the keyer. Anything that is not a terminal fails.
    if ((got.Code() == ENOTTY || got.Code() == EINVAL) && ::isatty(fd_) == 1) return {};
    return got.status;
  }
  bits = on ? bits | line : bits & ~line;
  if (::ioctl(fd_, TIOCMSET, &bits) != 0) return TStatus::FromErrno();
  return {};
}

TStatus TSerialPort::SendByte(uint8_t byte) {
  return SendString(std::string(1, static_cast<char>(byte)));
}

TStatus TSerialPort::SendString(const std::string& bytes) {
  if (fd_ < 0) return TStatus::Error(kErrNotConnected);
  return WriteWithin(fd_, bytes);
}

TStatus TSerialPort::CanRead(int timeout_ms) {
  if (buffer_pos_ < buffer_.size()) return {};
  if (fd_ < 0) return TStatus::Error(kErrNotConnected);
  const auto events = WaitReadable(fd_, std::max(timeout_ms, 0));
  if (!events.Ok()) return events.status;
  if (events.value == 0) return TStatus::Error(ETIMEDOUT);
  return {};  // a hung-up device counts as readable: its read then fails at once
}

TStatus TSerialPort::RecvByte(int timeout_ms, uint8_t& byte) {
  byte = 0;
  if (buffer_pos_ >= buffer_.size()) {
    buffer_.clear();
    buffer_pos_ = 0;
    if (fd_ < 0) return TStatus::Error(kErrNotConnected);
    const auto events = WaitReadable(fd_, std::max(timeout_ms, 0));
    if (!events.Ok()) return events.status;
    if (events.value == 0) return TStatus::Error(ETIMEDOUT);
    // Take everything waiting, but never ask for more than is there, so the read cannot block.
    int waiting = 0;
    if (::ioctl(fd_, FIONREAD, &waiting) != 0 || waiting < 1) waiting = 1;
    buffer_.resize(static_cast<size_t>(waiting));
    const auto read = SysCall([&] { return ::read(fd_, buffer_.data(), buffer_.size()); });
    const ssize_t n = read.value;
    if (n <= 0) {
      // End of file: the device has gone. Nothing there after all: as a time-out.
      const TStatus failed = n == 0                  ? TStatus::Error(EIO)
                             : read.Code() == EAGAIN ? TStatus::Error(ETIMEDOUT)
                                                     : read.status;
      buffer_.clear();
      return failed;
    }
    buffer_.resize(static_cast<size_t>(n));
  }
  byte = buffer_[buffer_pos_++];
  return {};
}

TStatus TSerialPort::DrainOutput() {
  if (fd_ < 0) return TStatus::Error(kErrNotConnected);
  // The output queue is looked at about once a character time until it is empty; a queue that does
  // not shrink for kStallLimit is a line that stopped. (On a pseudo-terminal the queue reads 0:
  // the written bytes already sit with the other side.)
  int last = -1;
  Clock::time_point deadline = Clock::now() + kStallLimit;
  for (;;) {
    int queued = 0;
    if (const auto asked = SysCallOnce([&] { return ::ioctl(fd_, TIOCOUTQ, &queued); });
        !asked.Ok()) {
      return asked.status;
    }
    if (queued <= 0) break;
    if (last < 0 || queued < last) {
      last = queued;
      deadline = Clock::now() + kStallLimit;
    } else if (Clock::now() >= deadline) {
      return TStatus::Error(kErrWriteTimeout);
    }
    std::this_thread::sleep_for(byte_time_);
  }
  return {};
}

void TSerialPort::DiscardPending() {
  ::tcflush(fd_, TCIFLUSH);
  // Only output that has not left yet. On a pseudo-terminal the written bytes already sit with
  // the other side, and an output flush would take them away from it; the queue reads 0 there.
  int unsent = 0;
  if (::ioctl(fd_, TIOCOUTQ, &unsent) != 0 || unsent > 0) ::tcflush(fd_, TCOFLUSH);
}

void TSerialPort::Close() {
  if (fd_ >= 0) {
    DiscardPending();
    int lines = TIOCM_DTR | TIOCM_RTS;
    ::ioctl(fd_, TIOCMBIC, &lines);
    // The exclusive mode stays with the terminal while anyone else has it open (a virtual
    // port's other side): the next program must be able to open it. The lock goes with close.
    ::ioctl(fd_, TIOCNXCL);
    ::close(fd_);  // not retried: the descriptor is gone whatever close reports
    fd_ = -1;
    connected_device_.clear();
  }
  buffer_.clear();
  buffer_pos_ = 0;
}

}  // namespace tonebridge
