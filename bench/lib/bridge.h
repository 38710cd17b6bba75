// Tonebridge inside a benchmark: the command server and the keyer run on a thread of their own
// with the event loop a front-end runs (the server's socket, the keyer's line, the keyer's
// deadline), until the bridge is destroyed.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <thread>

#include "keyer/uCWKeying.h"
#include "platform/loop_contract.h"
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
  // The loop a front-end runs, over the core's loop contract.
  void Run() {
    bool stop = false;
    TLoopContract loop;
    loop.AddDescriptor([&] { return stop_fd_; }, [&] { stop = true; });
    loop.AddDescriptor([&] { return server_.Handle(); }, [&] { (void)server_.ReadNow(); });
    loop.AddDescriptor([&] { return keyer_.Handle(); }, [&] { keyer_.ReadNow(); });
    loop.AddTimer([&] { return keyer_.Deadline(); }, [&] { keyer_.Tick(); });
    while (!stop) {
      if (!PollOnce(loop, std::nullopt, [&] { return stop; })) return;
    }
  }

  TCommandServer& server_;
  TCWKeying& keyer_;
  int stop_fd_;
  std::thread thread_;
};

}  // namespace tonebridge::bench
