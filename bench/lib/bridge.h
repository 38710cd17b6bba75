// Tonebridge inside a benchmark: a station over the benchmark's keyer, with its command server,
// runs on a thread of its own with the loop a front-end runs over the station's list (the
// server's socket, the keyer's line, the keyer's timed work), until the bridge is destroyed.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <thread>

#include "platform/loop_contract.h"
#include "station/station.h"

namespace tonebridge::bench {

class TBridge {
 public:
  // `station` must outlive the bridge; nothing else may drive it meanwhile.
  explicit TBridge(TStation& station) : station_(station), stop_fd_(::eventfd(0, EFD_CLOEXEC)) {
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
  // The loop a front-end runs: the station's list, and the bridge's end.
  void Run() {
    bool stop = false;
    TLoopContract loop = station_.Loop();
    loop.AddDescriptor([&] { return stop_fd_; }, [&] { stop = true; });
    while (!stop) {
      if (!PollOnce(loop, std::nullopt, [&] { return stop; })) return;
    }
  }

  TStation& station_;
  int stop_fd_;
  std::thread thread_;
};

}  // namespace tonebridge::bench
