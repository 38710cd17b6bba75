// The simulator's thread: it sleeps in poll until the line, a task or the keyer's next timed
// event is due, takes bytes off the line at the line rate, decodes and answers them, runs the
// realistic keyer, and writes and reports what each turn did.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "tools/winkeyer_sim/winkeyer_sim.h"

namespace tonebridge {
namespace {

constexpr size_t kReadChunk = 4096;

// Waits in poll until one of `fds` is ready or `deadline` passes (none: no time limit).
int PollUntil(pollfd* fds, nfds_t count, std::optional<SimClock::time_point> deadline) {
  if (!deadline) return ::ppoll(fds, count, nullptr, nullptr);
  const auto wait = std::max(*deadline - SimClock::now(), SimClock::duration::zero());
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
  const timespec timeout{static_cast<time_t>(ns / 1'000'000'000),
                         static_cast<long>(ns % 1'000'000'000)};
  return ::ppoll(fds, count, &timeout, nullptr);
}

}  // namespace

void WinKeyerSim::Wake() {
  const uint64_t one = 1;
  while (::write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void WinKeyerSim::CloseTurn(SimTurn& turn, size_t tasks_run) {
  Flush(turn);
  {
    std::lock_guard lock(mutex_);
    turn_open_ = false;
    tasks_done_ += tasks_run;  // a caller returns once what its task sent is written
  }
  changed_.notify_all();
}

void WinKeyerSim::Run() {
  SimClock::time_point next_babble = SimClock::now();
  uint8_t buffer[kReadChunk];
  for (;;) {
    SimTurn turn;
    size_t tasks_run = 0;
    {
      std::unique_lock lock(mutex_);
      if (stop_) return;
      std::vector<Task> tasks;
      tasks.swap(tasks_);
      turn_open_ = !tasks.empty();
      for (Task& task : tasks) task(turn);
      tasks_run = tasks.size();
    }
    if (tasks_run > 0) CloseTurn(turn, tasks_run);

    int master = -1;
    bool watch_line = false;
    std::optional<SimClock::time_point> deadline;
    const auto consider = [&deadline](SimClock::time_point t) {
      deadline = deadline ? std::min(*deadline, t) : t;
    };
    {
      std::lock_guard lock(mutex_);
      if (!tasks_.empty()) continue;
      master = line_.Master();
      const bool line_on = master >= 0 && !stall_ && !paused_until_;
      if (paused_until_) consider(*paused_until_);
      watch_line = line_on && !line_next_;
      if (line_on && line_next_) consider(*line_next_);
      if (options_.realistic) {
        if (std::optional<SimClock::time_point> due = model_.NextDue()) consider(*due);
      }
      if (babble_byte_) consider(next_babble);
    }
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {watch_line ? master : -1, POLLIN, 0}};
    const int ready = PollUntil(fds, 2, deadline);
    if (ready < 0 && errno != EINTR) return;
    const SimClock::time_point now = SimClock::now();
    bool read_failed = false;
    {
      std::lock_guard lock(mutex_);
      turn_open_ = true;
      if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
        uint64_t count = 0;
        [[maybe_unused]] ssize_t ignored = ::read(wake_fd_, &count, sizeof count);
        next_babble = now;
      }
      if (paused_until_ && now >= *paused_until_) {
        // The keyer is back from its host close: what it had read meanwhile comes first.
        paused_until_.reset();
        const std::vector<uint8_t> deferred = std::exchange(deferred_, {});
        TakeBytes(deferred.data(), deferred.size(), now, SimClock::duration::zero(), turn);
      }
      const bool line_on = line_.Plugged() && line_.Master() == master && !stall_ && !paused_until_;
      if (line_on && ready > 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        if (byte_time_ == SimClock::duration::zero()) {
          const ssize_t n = ::read(master, buffer, sizeof buffer);
          if (n > 0) {
            TakeBytes(buffer, static_cast<size_t>(n), now, SimClock::duration::zero(), turn);
          } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
            read_failed = true;
          }
        } else {
          line_next_ = now + byte_time_;  // the first byte is on its way
        }
      }
      if (line_on && line_next_ && now >= *line_next_) {
        const auto due = static_cast<size_t>(1 + (now - *line_next_) / byte_time_);
        const size_t want = std::min(due, sizeof buffer);
        max_line_queued_ = std::max(max_line_queued_, line_.Queued());
        const ssize_t n = ::read(master, buffer, want);
        const size_t got = n > 0 ? static_cast<size_t>(n) : 0;
        TakeBytes(buffer, got, *line_next_, byte_time_, turn);
        if (paused_until_) {
          line_next_.reset();  // a host close: nothing is read until the pause is over
        } else if (got == want && line_.Queued() > 0) {
          *line_next_ += static_cast<int64_t>(got) * byte_time_;
        } else {
          line_next_.reset();  // the queue is empty: the line is idle until the next write
        }
      }
      if (options_.realistic) {
        WinKeyerModelOutput out;
        model_.Advance(now, out);
        turn.Add(out, MuteLocked());
      }
      if (babble_byte_ && now >= next_babble) {
        turn.steps.push_back({std::nullopt, {*babble_byte_}, nullptr});
        next_babble = now + babble_interval_;
      }
    }
    CloseTurn(turn, 0);
    if (read_failed) ::usleep(5000);  // no slave open (cannot happen while the keeper holds it)
  }
}

void WinKeyerSim::TakeBytes(const uint8_t* data, size_t size, SimClock::time_point first,
                            SimClock::duration spacing, SimTurn& turn) {
  for (size_t i = 0; i < size; ++i) {
    const SimClock::time_point at = first + static_cast<int64_t>(i) * spacing;
    if (paused_until_) {  // read before the pause began: taken in once it is over
      deferred_.push_back(data[i]);
      continue;
    }
    received_.push_back(data[i]);
    for (auto trigger = triggers_.begin(); trigger != triggers_.end();) {
      trigger->recent.push_back(data[i]);
      if (trigger->recent.size() > trigger->sequence.size()) {
        trigger->recent.erase(trigger->recent.begin());
      }
      if (trigger->recent == trigger->sequence) {
        turn.steps.push_back({std::nullopt, {}, std::move(trigger->action)});
        trigger = triggers_.erase(trigger);
      } else {
        ++trigger;
      }
    }
    if (options_.unresponsive) continue;  // read and thrown away
    std::optional<WinKeyerEvent> event = decoder_.Feed(data[i]);
    if (!event) continue;
    ApplyWinKeyerCommand(settings_, *event, stored_);  // commands before host open are ignored
    WinKeyerModelOutput out;
    SimTurn::Step step{*event, AnswerLocked(*event), nullptr};
    if (options_.realistic) {
      model_.SetKnobWpm(KnobWpmLocked());
      model_.Take(*event, at, out);
      model_.SetTiming(settings_.farnsworth, settings_.ptt_lead, settings_.ptt_tail);
      model_.SetMode(settings_.mode);
      if (!MuteLocked()) step.bytes.insert(step.bytes.end(), out.bytes.begin(), out.bytes.end());
      out.bytes.clear();
    }
    turn.steps.push_back(std::move(step));
    turn.Add(out, MuteLocked());
    if (event->kind == WinKeyerEventKind::kHostClose &&
        options_.host_close_pause > std::chrono::milliseconds(0)) {
      paused_until_ = at + options_.host_close_pause;
      line_next_.reset();  // bytes in transit are taken again after the pause
    }
  }
}

std::vector<uint8_t> WinKeyerSim::AnswerLocked(const WinKeyerEvent& event) const {
  std::vector<uint8_t> reply;
  if (MuteLocked()) return reply;
  switch (event.kind) {
    case WinKeyerEventKind::kEcho:
      reply.reserve(1 + options_.status_after_echo.size());
      reply.push_back(static_cast<uint8_t>(event.value));
      for (uint8_t status : options_.status_after_echo) reply.push_back(status);
      break;
    case WinKeyerEventKind::kHostOpen:
      if (options_.version) reply.push_back(*options_.version);
      break;
    case WinKeyerEventKind::kPotQuery:
      if (options_.pot) reply.push_back(static_cast<uint8_t>(0x80 | (*options_.pot & 0x3F)));
      break;
    case WinKeyerEventKind::kStatusRequest:
      reply.push_back(options_.realistic ? model_.Status() : kWinKeyerStatus);
      break;
    default:
      break;
  }
  return reply;
}

void WinKeyerSim::Flush(SimTurn& turn) {
  // What the keyer did is reported before the host can see its bytes.
  for (const WinKeyerKeyed& keyed : turn.notes.keyed) {
    if (options_.on_keyed) options_.on_keyed(keyed);
  }
  for (size_t lost : turn.notes.lost) {
    if (options_.on_lost) options_.on_lost(lost);
  }
  for (uint8_t status : turn.notes.statuses) {
    if (options_.on_status) options_.on_status(status);
  }
  for (const WinKeyerKeyChange& change : turn.notes.key) {
    if (options_.on_key) options_.on_key(change);
  }
  for (const SimTurn::Step& step : turn.steps) {
    if (step.hook) step.hook();
    if (step.event && options_.on_event) options_.on_event(*step.event);
    if (!step.bytes.empty()) line_.Write(step.bytes);
  }
  turn = SimTurn();
}

}  // namespace tonebridge
