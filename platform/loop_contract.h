// The one contract between the passive core objects and every loop that drives them: the
// window (a watch on its event loop for each descriptor, one single-shot timer), the headless
// program, the benchmarks and the test helpers (PollOnce below). The list holds the descriptors
// to watch for reading, each with what to call when it is readable, and the timed tasks, of
// which a loop sees one deadline: the earliest. Adding a descriptor or a timed task is one
// AddDescriptor() or AddTimer() where the objects are wired; every loop then watches it.
//
// A descriptor is asked for again at each Refresh() (after every handler): the objects open and
// close theirs as they go. Changes() counts the refreshes that found a descriptor changed, so a
// loop that keeps watchers (the window's) rebuilds them only then. Idle costs no wakeup: with
// no timed work waiting there is no deadline, and a loop waits on the descriptors alone.
//
// Header only, free of Qt and of the keyer, so that the benchmarks and the test helpers use it
// without linking the front-end core.
#pragma once

#include <poll.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "platform/sys_call.h"

namespace tonebridge {

using LoopClock = std::chrono::steady_clock;

class TLoopContract {
 public:
  using Handler = std::function<void()>;
  using Deadline = std::optional<LoopClock::time_point>;

  // One descriptor of the list as it was at the last Refresh(): -1 while there is none to watch.
  struct TWatch {
    int fd = -1;
    Handler on_readable;
  };

  // `descriptor` gives the descriptor to watch for reading now, or -1.
  void AddDescriptor(std::function<int()> descriptor, Handler on_readable) {
    sources_.push_back(std::move(descriptor));
    watches_.push_back(TWatch{-1, std::move(on_readable)});
    Refresh();
    ++changes_;
  }
  // `deadline` gives when `on_due` wants to run, or nothing while it has no work waiting.
  void AddTimer(std::function<Deadline()> deadline, Handler on_due) {
    timers_.push_back(TTimer{std::move(deadline), std::move(on_due)});
  }

  // Asks every object for its descriptor again; counts a change when one differs.
  void Refresh() {
    bool changed = false;
    for (size_t i = 0; i < watches_.size(); ++i) {
      const int fd = sources_[i]();
      if (fd != watches_[i].fd) {
        watches_[i].fd = fd;
        changed = true;
      }
    }
    if (changed) ++changes_;
  }
  const std::vector<TWatch>& Watches() const { return watches_; }
  uint64_t Changes() const { return changes_; }

  // True while watch `index` still has the descriptor `fd`: a handler that ran before it in the
  // same turn may have closed it (a datagram's text that met a dead line).
  bool Watching(size_t index, int fd) const { return fd >= 0 && sources_[index]() == fd; }

  // The earliest deadline of the timed tasks, or nothing when none has work waiting.
  Deadline NextDeadline() const {
    Deadline next;
    for (const TTimer& timer : timers_) {
      const Deadline due = timer.deadline();
      if (due && (!next || *due < *next)) next = due;
    }
    return next;
  }

  // Runs, through `run`, each timed task whose deadline has come by `now`, in the list's order;
  // gives how many ran.
  template <typename Run>
  int RunDue(LoopClock::time_point now, Run&& run) {
    int ran = 0;
    for (TTimer& timer : timers_) {
      const Deadline due = timer.deadline();
      if (due && *due <= now) {
        run(timer.on_due);
        ++ran;
      }
    }
    return ran;
  }
  int RunDue(LoopClock::time_point now) {
    return RunDue(now, [](const Handler& handler) { handler(); });
  }

 private:
  struct TTimer {
    std::function<Deadline()> deadline;
    Handler on_due;
  };

  std::vector<std::function<int()>> sources_;
  std::vector<TWatch> watches_;
  std::vector<TTimer> timers_;
  uint64_t changes_ = 0;
};

// One turn of a poll loop over `contract`: waits (ppoll, to the microsecond, never before the
// deadline) until a descriptor of the list is readable or the earliest deadline comes, and no
// longer than `at_most` when given; runs the handlers of the readable descriptors in the list's
// order, skipping one that a handler before it closed, then the timed tasks that are due.
// `stop` is asked after each handler: true ends the turn there. Refreshes the list first. False
// when ppoll fails (other than being interrupted by a signal).
inline bool PollOnce(TLoopContract& contract,
                     std::optional<LoopClock::duration> at_most = std::nullopt,
                     const std::function<bool()>& stop = nullptr) {
  contract.Refresh();
  const std::vector<TLoopContract::TWatch>& watches = contract.Watches();
  std::vector<pollfd> fds;
  std::vector<size_t> index;
  fds.reserve(watches.size());
  index.reserve(watches.size());
  for (size_t i = 0; i < watches.size(); ++i) {
    if (watches[i].fd < 0) continue;
    fds.push_back(pollfd{watches[i].fd, POLLIN, 0});
    index.push_back(i);
  }
  std::optional<LoopClock::duration> wait;
  if (const TLoopContract::Deadline due = contract.NextDeadline()) {
    wait = std::max(LoopClock::duration::zero(), *due - LoopClock::now());
  }
  if (at_most && (!wait || *at_most < *wait)) wait = *at_most;
  timespec timeout{};
  if (wait) {
    // Rounded up to the microsecond: a wake-up before the deadline would find nothing due.
    const auto micro = std::chrono::ceil<std::chrono::microseconds>(*wait);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(micro);
    timeout.tv_sec = static_cast<time_t>(seconds.count());
    timeout.tv_nsec = static_cast<long>((micro - seconds).count() * 1000);
  }
  const auto polled = SysCallOnce(
      [&] { return ::ppoll(fds.data(), fds.size(), wait ? &timeout : nullptr, nullptr); });
  if (!polled.Ok()) return polled.Code() == EINTR;
  const int ready = polled.value;
  for (size_t k = 0; ready > 0 && k < fds.size(); ++k) {
    if (fds[k].revents == 0 || !contract.Watching(index[k], fds[k].fd)) continue;
    contract.Watches()[index[k]].on_readable();
    if (stop && stop()) return true;
  }
  contract.RunDue(LoopClock::now());
  return true;
}

}  // namespace tonebridge
