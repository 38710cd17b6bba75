/*
 * Starts and stops the simulator's background thread and gives callers on other threads access to
 * what it works on. Plain getters and setters take mutex_ for one read or change. A change that
 * must produce output as part of a turn goes through RunOnThread, which queues it, wakes the
 * thread through wake_fd_ and waits until the task is counted as done. The waiting calls share
 * WaitUntil, which tests a condition on the same state each time changed_ wakes it.
 */
#include "tools/winkeyer_sim/winkeyer_sim.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tonebridge {

// byte_time_ is declared before options_, so it is set from the parameter while that is still
// whole; decoder_ and model_ come after options_ and read the member, as the parameter has been
// moved from by then. An explicit line_byte_time wins over `realistic`.
WinKeyerSim::WinKeyerSim(WinKeyerSimOptions options)
    : byte_time_(options.line_byte_time.value_or(options.realistic ? kWinKeyerByteTime
                                                                   : std::chrono::nanoseconds(0))),
      options_(std::move(options)),
      decoder_(options_.stays_in_host_mode),
      model_(ModelOptionsOf(options_)) {
  stored_.speed = options_.wpm;
  settings_ = stored_;
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) {
    error_ = std::string("eventfd: ") + std::strerror(errno);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    SimTurn unused;
    // A failure here or at the eventfd leaves ok_ false and no thread running, which the
    // destructor and RunOnThread recognise by thread_ not being joinable.
    if (!PlugLocked(unused)) return;
  }
  ok_ = true;
  thread_ = std::thread([this] { Run(); });
}

WinKeyerSim::~WinKeyerSim() {
  // The lock is let go before the join, since the thread needs mutex_ to finish its turn. The pty
  // and wake_fd_ are closed only after the join, when the thread can no longer be using them.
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
  return line_.SlavePath();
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
  // A condition that already holds still has to wait for the open turn to close. At the timeout
  // both are tested once more, and that result is returned.
  return changed_.wait_for(lock, timeout, [&] { return !turn_open_ && done(); });
}

bool WinKeyerSim::WaitForBytes(size_t count, std::chrono::milliseconds timeout) const {
  return WaitUntil(timeout, [&] { return received_.size() >= count; });
}

bool WinKeyerSim::WaitFor(const std::vector<uint8_t>& sequence,
                          std::chrono::milliseconds timeout) const {
  return WaitUntil(timeout, [&] {
    // An empty sequence matches as soon as received_ holds a byte, but not while it is empty,
    // because begin and end are then the same.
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

void WinKeyerSim::SetUnresponsive(bool unresponsive) {
  // Run as a task, unlike the setters above, because the hold on the model changes with the flag
  // and what that causes has to go out with a turn.
  RunOnThread([this, unresponsive](SimTurn& turn) {
    options_.unresponsive = unresponsive;
    ApplyHoldLocked(turn);
  });
}

bool WinKeyerSim::Unresponsive() const {
  std::lock_guard lock(mutex_);
  return options_.unresponsive;
}

WinKeyerSettings WinKeyerSim::Settings() const {
  std::lock_guard lock(mutex_);
  return settings_;
}

WinKeyerSettings WinKeyerSim::StoredSettings() const {
  std::lock_guard lock(mutex_);
  return stored_;
}

void WinKeyerSim::AtBytes(std::vector<uint8_t> sequence, std::function<void()> action) {
  std::lock_guard lock(mutex_);
  // `recent` starts empty, so bytes read before this call cannot complete the sequence.
  triggers_.push_back({std::move(sequence), {}, std::move(action)});
}

void WinKeyerSim::Send(const std::vector<uint8_t>& bytes) {
  // Takes no mutex_, as line_ has a lock of its own.
  line_.Write(bytes);
}

void WinKeyerSim::SetBabble(std::optional<uint8_t> byte, std::chrono::milliseconds interval) {
  {
    std::lock_guard lock(mutex_);
    babble_byte_ = byte;
    // An interval of 0 or less becomes 1 ms, so that the next babble byte always lies ahead in
    // time.
    babble_interval_ = std::max(interval, std::chrono::milliseconds(1));
  }
  Wake();
}

bool WinKeyerSim::Plugged() const {
  std::lock_guard lock(mutex_);
  return line_.Plugged();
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
  // The ideal keyer does not key through the model, so it reports a constant status.
  return options_.realistic ? model_.Status() : kWinKeyerStatus;
}

int WinKeyerSim::Wpm() const {
  std::lock_guard lock(mutex_);
  return model_.Wpm();
}

size_t WinKeyerSim::LineQueued() const {
  std::lock_guard lock(mutex_);
  return line_.Queued();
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
    const uint8_t status = options_.realistic ? model_.Status() : kWinKeyerStatus;
    // `value` may only have bits that are in `mask`: status 0xC5 with mask 0x01 gives 0x01, which
    // equals 0x01 but not 0xC1.
    return (status & mask) == value;
  });
}

bool WinKeyerSim::WaitForIdle(std::chrono::milliseconds timeout) const {
  return WaitUntil(timeout, [&] { return IdleLocked(); });
}

bool WinKeyerSim::WaitUntilAnswered(std::chrono::milliseconds timeout) const {
  // A byte can be in the OS queue, in transit, or held back by the pause after a host close, so
  // all three are checked; WaitUntil covers the bytes of a turn still being answered.
  return WaitUntil(timeout, [&] { return !line_next_ && !paused_until_ && line_.Queued() == 0; });
}

bool WinKeyerSim::IdleLocked() const {
  if (line_next_ || paused_until_ || line_.Queued() != 0) return false;
  return !options_.realistic || model_.Idle();
}

void WinKeyerSim::RunOnThread(Task task) {
  std::unique_lock lock(mutex_);
  if (!thread_.joinable()) return;
  // The thread cannot wait for itself to run a queued task, so a call from a callback runs it
  // here, with a turn of its own that is flushed after unlocking.
  if (std::this_thread::get_id() == thread_.get_id()) {  // from a callback: the turn is open
    SimTurn turn;
    task(turn);
    lock.unlock();
    Flush(turn);
    return;
  }
  tasks_.push_back(std::move(task));
  // Tickets follow the order of tasks_ because both change under one lock. With tickets 1 and 2
  // waiting, tasks_done_ at 1 releases the first caller and at 2 the second. stop_ also ends the
  // wait, whether or not the task has run.
  const uint64_t ticket = ++tasks_posted_;
  Wake();
  changed_.wait(lock, [&] { return tasks_done_ >= ticket || stop_; });
}

}  // namespace tonebridge
