// Tonebridge inside a benchmark: the command server and the keyer run on a thread of their own
// with the event loop a front-end runs (the server's socket, the keyer's line, the keyer's
// deadline), until the bridge is destroyed.
#pragma once

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <thread>

#include "keyer/uCWKeying.h"
#include "server/command_server.h"

namespace tonebridge::bench {

class TBridge {
 public:
  TBridge(TCommandServer& server, TCWKeying& keyer)
      : server_(server), keyer_(keyer), stop_fd_(::eventfd(0, EFD_CLOEXEC)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~TBridge() {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t woken = ::write(stop_fd_, &one, sizeof one);
    thread_.join();
    ::close(stop_fd_);
  }
  TBridge(const TBridge&) = delete;
  TBridge& operator=(const TBridge&) = delete;

 private:
  void Run() {
    for (;;) {
      int timeout = -1;
      if (const auto due = keyer_.Deadline()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - KeyerClock::now());
        timeout = static_cast<int>(std::max<int64_t>(0, left.count()));
      }
      pollfd fds[3] = {
          {stop_fd_, POLLIN, 0}, {server_.Handle(), POLLIN, 0}, {keyer_.Handle(), POLLIN, 0}};
      if (::poll(fds, 3, timeout) < 0 && errno != EINTR) return;
      if (fds[0].revents != 0) return;
      if (fds[1].revents != 0) server_.ReadNow();
      if (fds[2].revents != 0 && fds[2].fd == keyer_.Handle()) keyer_.ReadNow();
      if (const auto due = keyer_.Deadline(); due && KeyerClock::now() >= *due) keyer_.Tick();
    }
  }

  TCommandServer& server_;
  TCWKeying& keyer_;
  int stop_fd_;
  std::thread thread_;
};

}  // namespace tonebridge::bench
