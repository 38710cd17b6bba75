#include "tools/winkeyer_sim/winkeyer_sim.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "tools/winkeyer_sim/sim_pty.h"

namespace tonebridge {
namespace {

constexpr uint8_t kIdleStatus = 0xC0;
constexpr size_t kReadChunk = 4096;

WinKeyerModelOptions ModelOptions(const WinKeyerSimOptions& options) {
  return {options.buffer_size, options.time_scale, options.wpm, options.echo};
}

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

// What one turn of the thread produced, written and reported once the lock is released: the
// bytes for the host in order (an event's answer right after the event is reported), then the
// notes for the realistic keyer's callbacks.
struct WinKeyerSim::Batch {
  struct Step {
    std::optional<WinKeyerEvent> event;
    std::vector<uint8_t> bytes;
  };
  std::vector<Step> steps;
  WinKeyerModelOutput notes;

  // Adds what the model did; its bytes go out unless the keyer is silent.
  void Add(WinKeyerModelOutput& out, bool silent) {
    if (!silent && !out.bytes.empty()) steps.push_back({std::nullopt, std::move(out.bytes)});
    notes.keyed.insert(notes.keyed.end(), out.keyed.begin(), out.keyed.end());
    notes.lost.insert(notes.lost.end(), out.lost.begin(), out.lost.end());
    notes.statuses.insert(notes.statuses.end(), out.statuses.begin(), out.statuses.end());
    out = {};
  }
};

WinKeyerSim::WinKeyerSim(WinKeyerSimOptions options)
    : byte_time_(options.line_byte_time.value_or(options.realistic ? kWinKeyerByteTime
                                                                   : std::chrono::nanoseconds(0))),
      options_(std::move(options)),
      model_(ModelOptions(options_)) {
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) {
    error_ = std::string("eventfd: ") + std::strerror(errno);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    Batch unused;
    if (!PlugLocked(unused)) return;
  }
  ok_ = true;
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
  std::lock_guard lock(mutex_);
  UnplugLocked();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

std::string WinKeyerSim::Error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

std::string WinKeyerSim::SlavePath() const {
  std::lock_guard lock(mutex_);
  return slave_path_;
}

std::vector<uint8_t> WinKeyerSim::Received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

void WinKeyerSim::Clear() {
  std::lock_guard lock(mutex_);
  received_.clear();
}

template <typename Predicate>
bool WinKeyerSim::WaitUntil(std::chrono::milliseconds timeout, Predicate done) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return !turn_open_ && done(); });
}

bool WinKeyerSim::WaitForBytes(size_t count, std::chrono::milliseconds timeout) const {
  return WaitUntil(timeout, [&] { return received_.size() >= count; });
}

bool WinKeyerSim::WaitFor(const std::vector<uint8_t>& sequence,
                          std::chrono::milliseconds timeout) const {
  return WaitUntil(timeout, [&] {
    return std::search(received_.begin(), received_.end(), sequence.begin(), sequence.end()) !=
           received_.end();
  });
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

void WinKeyerSim::Unplug() {
  RunOnThread([this](Batch&) { UnplugLocked(); });
}

bool WinKeyerSim::Plug() {
  bool plugged = false;
  RunOnThread([this, &plugged](Batch& batch) { plugged = PlugLocked(batch); });
  return plugged;
}

bool WinKeyerSim::Plugged() const {
  std::lock_guard lock(mutex_);
  return master_fd_ >= 0;
}

void WinKeyerSim::MovePot(uint8_t pot) {
  RunOnThread([this, pot](Batch& batch) {
    options_.pot = pot & 0x3F;
    if (decoder_.HostMode() && !options_.silent && master_fd_ >= 0) {
      batch.steps.push_back({std::nullopt, {static_cast<uint8_t>(0x80 | *options_.pot)}});
    }
  });
}

void WinKeyerSim::StallLine(bool stall) {
  RunOnThread([this, stall](Batch&) {
    stall_ = stall;
    line_next_.reset();  // bytes in transit are taken again when the line resumes
  });
}

void WinKeyerSim::HoldKeying(bool hold) {
  RunOnThread([this, hold](Batch& batch) {
    if (!options_.realistic) return;
    WinKeyerModelOutput out;
    model_.SetHold(hold, SimClock::now(), out);
    batch.Add(out, options_.silent);
  });
}

void WinKeyerSim::BreakIn(std::chrono::milliseconds paddle_time) {
  RunOnThread([this, paddle_time](Batch& batch) {
    if (!options_.realistic) return;
    WinKeyerModelOutput out;
    model_.BreakIn(SimClock::now(), paddle_time, out);
    batch.Add(out, options_.silent);
  });
}

std::string WinKeyerSim::KeyedText() const {
  std::lock_guard lock(mutex_);
  return model_.KeyedText();
}

std::vector<WinKeyerKeyed> WinKeyerSim::Keyed() const {
  std::lock_guard lock(mutex_);
  return model_.Keyed();
}

size_t WinKeyerSim::LostBytes() const {
  std::lock_guard lock(mutex_);
  return model_.Lost();
}

size_t WinKeyerSim::BufferFill() const {
  std::lock_guard lock(mutex_);
  return model_.Fill();
}

size_t WinKeyerSim::MaxBufferFill() const {
  std::lock_guard lock(mutex_);
  return model_.MaxFill();
}

uint8_t WinKeyerSim::Status() const {
  std::lock_guard lock(mutex_);
  return options_.realistic ? model_.Status() : kIdleStatus;
}

int WinKeyerSim::Wpm() const {
  std::lock_guard lock(mutex_);
  return model_.Wpm();
}

size_t WinKeyerSim::LineQueued() const {
  std::lock_guard lock(mutex_);
  return LineQueuedLocked();
}

size_t WinKeyerSim::MaxLineQueued() const {
  std::lock_guard lock(mutex_);
  return max_line_queued_;
}

bool WinKeyerSim::WaitForKeyed(size_t count, std::chrono::milliseconds timeout) const {
  return WaitUntil(timeout, [&] { return model_.KeyedText().size() >= count; });
}

bool WinKeyerSim::WaitForKeyedText(const std::string& text,
                                   std::chrono::milliseconds timeout) const {
  return WaitUntil(timeout, [&] { return model_.KeyedText().find(text) != std::string::npos; });
}

bool WinKeyerSim::WaitForLost(size_t count, std::chrono::milliseconds timeout) const {
  return WaitUntil(timeout, [&] { return model_.Lost() >= count; });
}

bool WinKeyerSim::WaitForStatus(uint8_t mask, uint8_t value,
                                std::chrono::milliseconds timeout) const {
  return WaitUntil(timeout, [&] {
    const uint8_t status = options_.realistic ? model_.Status() : kIdleStatus;
    return (status & mask) == value;
  });
}

bool WinKeyerSim::WaitForIdle(std::chrono::milliseconds timeout) const {
  return WaitUntil(timeout, [&] { return IdleLocked(); });
}

bool WinKeyerSim::IdleLocked() const {
  if (line_next_ || LineQueuedLocked() != 0) return false;
  return !options_.realistic || model_.Idle();
}

size_t WinKeyerSim::LineQueuedLocked() const {
  std::lock_guard lock(write_mutex_);
  if (master_fd_ < 0) return 0;
  // A host's write() may return before its bytes reach the count FIONREAD reads; a poll for
  // input first waits for them to be moved there, so nothing written is missed.
  pollfd fd{master_fd_, POLLIN, 0};
  const bool readable = ::poll(&fd, 1, 0) == 1 && (fd.revents & POLLIN) != 0;
  int queued = 0;
  if (::ioctl(master_fd_, FIONREAD, &queued) != 0) queued = 0;
  return std::max<size_t>(static_cast<size_t>(std::max(queued, 0)), readable ? 1 : 0);
}

bool WinKeyerSim::PlugLocked(Batch&) {
  if (master_fd_ >= 0) return true;
  SimPty pty;
  std::string error;
  if (!OpenSimPty(pty, error) ||
      (!options_.link_path.empty() && !LinkAtomically(pty.slave_path, options_.link_path, error))) {
    CloseSimPty(pty);
    error_ = error;
    return false;
  }
  {
    std::lock_guard lock(write_mutex_);
    master_fd_ = pty.master;
  }
  slave_keeper_fd_ = pty.keeper;
  slave_path_ = pty.slave_path;
  decoder_ = WinKeyerDecoder();
  model_.Reset();
  line_next_.reset();
  return true;
}

void WinKeyerSim::UnplugLocked() {
  if (master_fd_ < 0) return;
  SimPty pty{master_fd_, slave_keeper_fd_, slave_path_};
  {
    std::lock_guard lock(write_mutex_);
    CloseSimPty(pty);  // the hang-up: master first
    master_fd_ = -1;
  }
  slave_keeper_fd_ = -1;
  RemoveLinkTo(options_.link_path, slave_path_);
  slave_path_.clear();
  decoder_ = WinKeyerDecoder();
  model_.Reset();
  line_next_.reset();
}

void WinKeyerSim::RunOnThread(Task task) {
  std::unique_lock lock(mutex_);
  if (!thread_.joinable()) return;
  if (std::this_thread::get_id() == thread_.get_id()) {  // from a callback: the turn is open
    Batch batch;
    task(batch);
    lock.unlock();
    Flush(batch);
    return;
  }
  tasks_.push_back(std::move(task));
  const uint64_t ticket = ++tasks_posted_;
  Wake();
  changed_.wait(lock, [&] { return tasks_done_ >= ticket || stop_; });
}

void WinKeyerSim::Wake() {
  const uint64_t one = 1;
  while (::write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void WinKeyerSim::CloseTurn(Batch& batch, size_t tasks_run) {
  Flush(batch);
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
    Batch batch;
    size_t tasks_run = 0;
    {
      std::unique_lock lock(mutex_);
      if (stop_) return;
      std::vector<Task> tasks;
      tasks.swap(tasks_);
      turn_open_ = !tasks.empty();
      for (Task& task : tasks) task(batch);
      tasks_run = tasks.size();
    }
    if (tasks_run > 0) CloseTurn(batch, tasks_run);

    int master = -1;
    bool watch_line = false;
    std::optional<SimClock::time_point> deadline;
    const auto consider = [&deadline](SimClock::time_point t) {
      deadline = deadline ? std::min(*deadline, t) : t;
    };
    {
      std::lock_guard lock(mutex_);
      if (!tasks_.empty()) continue;
      master = master_fd_;
      const bool line_on = master >= 0 && !stall_;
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
      const bool line_on = master_fd_ >= 0 && master_fd_ == master && !stall_;
      if (line_on && ready > 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        if (byte_time_ == SimClock::duration::zero()) {
          const ssize_t n = ::read(master, buffer, sizeof buffer);
          if (n > 0) {
            TakeBytes(buffer, static_cast<size_t>(n), now, SimClock::duration::zero(), batch);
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
        max_line_queued_ = std::max(max_line_queued_, LineQueuedLocked());
        const ssize_t n = ::read(master, buffer, want);
        const size_t got = n > 0 ? static_cast<size_t>(n) : 0;
        TakeBytes(buffer, got, *line_next_, byte_time_, batch);
        if (got == want && LineQueuedLocked() > 0) {
          *line_next_ += static_cast<int64_t>(got) * byte_time_;
        } else {
          line_next_.reset();  // the queue is empty: the line is idle until the next write
        }
      }
      if (options_.realistic) {
        WinKeyerModelOutput out;
        model_.Advance(now, out);
        batch.Add(out, options_.silent);
      }
      if (babble_byte_ && now >= next_babble) {
        batch.steps.push_back({std::nullopt, {*babble_byte_}});
        next_babble = now + babble_interval_;
      }
    }
    CloseTurn(batch, 0);
    if (read_failed) ::usleep(5000);  // no slave open (cannot happen while the keeper holds it)
  }
}

void WinKeyerSim::TakeBytes(const uint8_t* data, size_t size, SimClock::time_point first,
                            SimClock::duration spacing, Batch& batch) {
  for (size_t i = 0; i < size; ++i) {
    const SimClock::time_point at = first + static_cast<int64_t>(i) * spacing;
    received_.push_back(data[i]);
    std::optional<WinKeyerEvent> event = decoder_.Feed(data[i]);
    if (!event) continue;
    WinKeyerModelOutput out;
    Batch::Step step{*event, AnswerLocked(*event)};
    if (options_.realistic) {
      model_.Take(*event, at, out);
      if (!options_.silent) step.bytes.insert(step.bytes.end(), out.bytes.begin(), out.bytes.end());
      out.bytes.clear();
    }
    batch.steps.push_back(std::move(step));
    batch.Add(out, options_.silent);
  }
}

std::vector<uint8_t> WinKeyerSim::AnswerLocked(const WinKeyerEvent& event) const {
  std::vector<uint8_t> reply;
  if (options_.silent) return reply;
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
      reply.push_back(options_.realistic ? model_.Status() : kIdleStatus);
      break;
    default:
      break;
  }
  return reply;
}

void WinKeyerSim::Flush(Batch& batch) {
  // What the keyer did is reported before the host can see its bytes.
  for (const WinKeyerKeyed& keyed : batch.notes.keyed) {
    if (options_.on_keyed) options_.on_keyed(keyed);
  }
  for (size_t lost : batch.notes.lost) {
    if (options_.on_lost) options_.on_lost(lost);
  }
  for (uint8_t status : batch.notes.statuses) {
    if (options_.on_status) options_.on_status(status);
  }
  for (const Batch::Step& step : batch.steps) {
    if (step.event && options_.on_event) options_.on_event(*step.event);
    if (!step.bytes.empty()) WriteMaster(step.bytes);
  }
  batch = Batch();
}

void WinKeyerSim::WriteMaster(const std::vector<uint8_t>& bytes) {
  std::lock_guard lock(write_mutex_);
  size_t done = 0;
  while (master_fd_ >= 0 && done < bytes.size()) {
    const ssize_t n = ::write(master_fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // EAGAIN: the slave's queue is full, the rest is lost as on a real line
    }
    done += static_cast<size_t>(n);
  }
}

}  // namespace tonebridge
