#include "tools/winkeyer_sim/winkeyer_sim.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tonebridge {
namespace {

constexpr uint8_t kIdleStatus = 0xC0;

std::string ErrnoText(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

}  // namespace

WinKeyerSim::WinKeyerSim(WinKeyerSimOptions options) : options_(std::move(options)) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) {
    error_ = ErrnoText("posix_openpt");
    return;
  }
  char name[128];
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0 ||
      ::ptsname_r(master, name, sizeof name) != 0) {
    error_ = ErrnoText("pty set-up");
    ::close(master);
    return;
  }
  const int keeper = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  termios raw{};
  if (keeper < 0 || ::tcgetattr(keeper, &raw) != 0) {
    error_ = ErrnoText("pty slave");
    if (keeper >= 0) ::close(keeper);
    ::close(master);
    return;
  }
  ::cfmakeraw(&raw);
  ::tcsetattr(keeper, TCSANOW, &raw);
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    error_ = ErrnoText("eventfd");
    ::close(keeper);
    ::close(master);
    return;
  }
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  master_fd_ = master;
  slave_keeper_fd_ = keeper;
  wake_fd_ = wake;
  slave_path_ = name;
  thread_ = std::thread([this] { Run(); });
}

WinKeyerSim::~WinKeyerSim() {
  if (thread_.joinable()) {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    Wake();
    thread_.join();
  }
  for (int fd : {wake_fd_, slave_keeper_fd_, master_fd_}) {
    if (fd >= 0) ::close(fd);
  }
}

std::vector<uint8_t> WinKeyerSim::Received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

void WinKeyerSim::Clear() {
  std::lock_guard lock(mutex_);
  received_.clear();
}

bool WinKeyerSim::WaitForBytes(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return arrived_.wait_for(lock, timeout, [&] { return received_.size() >= count; });
}

bool WinKeyerSim::WaitFor(const std::vector<uint8_t>& sequence,
                          std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return arrived_.wait_for(lock, timeout, [&] {
    return std::search(received_.begin(), received_.end(), sequence.begin(), sequence.end()) !=
           received_.end();
  });
}

bool WinKeyerSim::WaitUntilAnswered(std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mutex_);
  for (;;) {
    // Bytes the thread has not taken yet show as readable on the master: a poll there also
    // waits for the pty to pass on what the host has just written. The thread marks itself
    // busy, under the lock, before it reads; it wakes the waiters when it is done.
    pollfd p{master_fd_, POLLIN, 0};
    int ready = 0;
    do {
      ready = ::poll(&p, 1, 0);
    } while (ready < 0 && errno == EINTR);
    if (!handling_ && ready == 0) return true;
    if (arrived_.wait_until(lock, deadline) == std::cv_status::timeout) return false;
  }
}

bool WinKeyerSim::HostMode() const {
  std::lock_guard lock(mutex_);
  return decoder_.HostMode();
}

void WinKeyerSim::SetSilent(bool silent) {
  std::lock_guard lock(mutex_);
  options_.silent = silent;
}

void WinKeyerSim::SetVersion(std::optional<uint8_t> version) {
  std::lock_guard lock(mutex_);
  options_.version = version;
}

void WinKeyerSim::SetStatusAfterEcho(std::vector<uint8_t> status) {
  std::lock_guard lock(mutex_);
  options_.status_after_echo = std::move(status);
}

void WinKeyerSim::SetPot(std::optional<uint8_t> pot) {
  std::lock_guard lock(mutex_);
  options_.pot = pot;
}

void WinKeyerSim::Send(const std::vector<uint8_t>& bytes) {
  WriteMaster(bytes);
}

void WinKeyerSim::SetBabble(std::optional<uint8_t> byte, std::chrono::milliseconds interval) {
  {
    std::lock_guard lock(mutex_);
    babble_byte_ = byte;
    babble_interval_ = std::max(interval, std::chrono::milliseconds(1));
  }
  Wake();
}

void WinKeyerSim::Wake() {
  const uint64_t one = 1;
  while (::write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void WinKeyerSim::Run() {
  using Clock = std::chrono::steady_clock;
  Clock::time_point next_babble = Clock::now();
  uint8_t buffer[4096];
  for (;;) {
    std::optional<uint8_t> babble;
    std::chrono::milliseconds interval{0};
    {
      std::lock_guard lock(mutex_);
      if (stop_) return;
      babble = babble_byte_;
      interval = babble_interval_;
    }
    int timeout_ms = -1;
    if (babble) {
      const auto wait =
          std::chrono::duration_cast<std::chrono::milliseconds>(next_babble - Clock::now());
      timeout_ms = static_cast<int>(std::max<int64_t>(0, wait.count()));
    }
    pollfd fds[2] = {{master_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    const int ready = ::poll(fds, 2, timeout_ms);
    if (ready < 0 && errno != EINTR) return;
    if (ready > 0 && (fds[1].revents & POLLIN) != 0) {
      uint64_t count = 0;
      [[maybe_unused]] ssize_t ignored = ::read(wake_fd_, &count, sizeof count);
      next_babble = Clock::now();
    }
    if (ready > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      {
        std::lock_guard lock(mutex_);
        handling_ = true;
      }
      const ssize_t n = ::read(master_fd_, buffer, sizeof buffer);
      if (n > 0) {
        HandleInput(buffer, static_cast<size_t>(n));
      } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
        ::usleep(5000);  // no slave open (cannot happen while the keeper holds it): don't spin
      }
      {
        std::lock_guard lock(mutex_);
        handling_ = false;
      }
      arrived_.notify_all();
    }
    if (babble && Clock::now() >= next_babble) {
      WriteMaster({*babble});
      next_babble = Clock::now() + interval;
    }
  }
}

void WinKeyerSim::HandleInput(const uint8_t* data, size_t size) {
  std::vector<WinKeyerEvent> events;
  std::function<void(const WinKeyerEvent&)> on_event;
  {
    std::lock_guard lock(mutex_);
    received_.insert(received_.end(), data, data + size);
    for (size_t i = 0; i < size; ++i) {
      if (std::optional<WinKeyerEvent> event = decoder_.Feed(data[i])) {
        events.push_back(std::move(*event));
      }
    }
    on_event = options_.on_event;
  }
  arrived_.notify_all();
  for (const WinKeyerEvent& event : events) {
    if (on_event) on_event(event);
    Answer(event);
  }
}

void WinKeyerSim::Answer(const WinKeyerEvent& event) {
  std::vector<uint8_t> reply;
  {
    std::lock_guard lock(mutex_);
    if (options_.silent) return;
    switch (event.kind) {
      case WinKeyerEventKind::kEcho:
        reply.push_back(static_cast<uint8_t>(event.value));
        reply.insert(reply.end(), options_.status_after_echo.begin(),
                     options_.status_after_echo.end());
        break;
      case WinKeyerEventKind::kHostOpen:
        if (options_.version) reply.push_back(*options_.version);
        break;
      case WinKeyerEventKind::kPotQuery:
        if (options_.pot) reply.push_back(static_cast<uint8_t>(0x80 | (*options_.pot & 0x3F)));
        break;
      case WinKeyerEventKind::kStatusRequest:
        reply.push_back(kIdleStatus);
        break;
      default:
        return;
    }
  }
  WriteMaster(reply);
}

void WinKeyerSim::WriteMaster(const std::vector<uint8_t>& bytes) {
  std::lock_guard lock(write_mutex_);
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(master_fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // EAGAIN: the slave's queue is full, the rest is lost as on a real line
    }
    done += static_cast<size_t>(n);
  }
}

}  // namespace tonebridge
