#include "tools/winkeyer_sim/sim_line.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "tools/winkeyer_sim/sim_pty.h"

namespace tonebridge {
namespace {

// The flow control characters of a stopped host output.
constexpr uint8_t kXonCharacter = 0x11;   // DC1
constexpr uint8_t kXoffCharacter = 0x13;  // DC3

}  // namespace

bool SimLine::Plug(const std::string& link, std::string& error) {
  if (master_ >= 0) return true;
  SimPty pty;
  if (!OpenSimPty(pty, error) || (!link.empty() && !LinkAtomically(pty.slave_path, link, error))) {
    CloseSimPty(pty);
    return false;
  }
  {
    std::lock_guard lock(write_mutex_);
    master_ = pty.master;
  }
  keeper_ = pty.keeper;
  slave_path_ = pty.slave_path;
  return true;
}

void SimLine::Unplug(const std::string& link) {
  if (master_ < 0) return;
  SimPty pty{master_, keeper_, slave_path_};
  {
    std::lock_guard lock(write_mutex_);
    CloseSimPty(pty);  // the hang-up: master first
    master_ = -1;
  }
  keeper_ = -1;
  RemoveLinkTo(link, slave_path_);
  slave_path_.clear();
}

void SimLine::Write(const std::vector<uint8_t>& bytes) {
  std::lock_guard lock(write_mutex_);
  size_t done = 0;
  while (master_ >= 0 && done < bytes.size()) {
    const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // EAGAIN: the slave's queue is full, the rest is lost as on a real line
    }
    done += static_cast<size_t>(n);
  }
}

size_t SimLine::Queued() const {
  std::lock_guard lock(write_mutex_);
  if (master_ < 0) return 0;
  // A host's write() may return before its bytes reach the count FIONREAD reads; a poll for
  // input first waits for them to be moved there, so nothing written is missed.
  pollfd fd{master_, POLLIN, 0};
  const bool readable = ::poll(&fd, 1, 0) == 1 && (fd.revents & POLLIN) != 0;
  int queued = 0;
  if (::ioctl(master_, FIONREAD, &queued) != 0) queued = 0;
  return std::max<size_t>(static_cast<size_t>(std::max(queued, 0)), readable ? 1 : 0);
}

bool SimLine::StopHostOutput(bool stop) {
  if (keeper_ < 0 || master_ < 0) return false;
  termios settings{};
  if (::tcgetattr(keeper_, &settings) != 0) return false;
  if (!stop) {
    // Flow control off starts a stopped output again.
    settings.c_iflag &= ~static_cast<tcflag_t>(IXON);
    return ::tcsetattr(keeper_, TCSANOW, &settings) == 0;
  }
  settings.c_iflag |= IXON;
  settings.c_cc[VSTOP] = kXoffCharacter;
  settings.c_cc[VSTART] = kXonCharacter;
  if (::tcsetattr(keeper_, TCSANOW, &settings) != 0) return false;
  std::lock_guard lock(write_mutex_);
  return ::write(master_, &kXoffCharacter, 1) == 1;
}

bool SimLine::WaitForHostStopped() const {
  // The stop character is taken by the host's terminal a moment after it was written.
  for (int i = 0; i < 500; ++i) {
    pollfd p{keeper_, POLLOUT, 0};
    if (::poll(&p, 1, 0) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace tonebridge
