#include "tools/winkeyer_sim/winkeyer_sim.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "tools/winkeyer_sim/sim_pty.h"

namespace tonebridge {
namespace {

// The flow control characters of a stopped host output.
constexpr uint8_t kXonCharacter = 0x11;   // DC1
constexpr uint8_t kXoffCharacter = 0x13;  // DC3

WinKeyerModelOptions ModelOptions(const WinKeyerSimOptions& options) {
  WinKeyerModelOptions model;
  model.buffer_size = options.buffer_size;
  model.time_scale = options.time_scale;
  model.wpm = options.wpm;
  model.echo = options.echo;
  model.echo_at_start = options.echo_at_start;
  model.stays_in_host_mode = options.stays_in_host_mode;
  model.sticky_xoff = options.sticky_xoff;
  model.sticky_buffered_speed = options.sticky_buffered_speed;
  model.buffer_outlives_host = options.buffer_outlives_host;
  model.knob = options.knob;
  return model;
}

}  // namespace

WinKeyerSim::WinKeyerSim(WinKeyerSimOptions options)
    : byte_time_(options.line_byte_time.value_or(options.realistic ? kWinKeyerByteTime
                                                                   : std::chrono::nanoseconds(0))),
      options_(std::move(options)),
      decoder_(options_.stays_in_host_mode),
      model_(ModelOptions(options_)) {
  stored_.speed = options_.wpm;
  settings_ = stored_;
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

void WinKeyerSim::SetUnresponsive(bool unresponsive) {
  RunOnThread([this, unresponsive](Batch& batch) {
    options_.unresponsive = unresponsive;
    ApplyHoldLocked(batch);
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
  triggers_.push_back({std::move(sequence), {}, std::move(action)});
}

void WinKeyerSim::ApplyHoldLocked(Batch& batch) {
  if (!options_.realistic) return;
  WinKeyerModelOutput out;
  model_.SetHold(hold_keying_ || options_.unresponsive, SimClock::now(), out);
  batch.Add(out, MuteLocked());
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
    if (decoder_.HostMode() && !MuteLocked() && master_fd_ >= 0) {
      batch.steps.push_back({std::nullopt, {static_cast<uint8_t>(0x80 | *options_.pot)}, nullptr});
    }
  });
}

int WinKeyerSim::KnobWpmLocked() const {
  return settings_.pot_min + std::min<int>(options_.pot.value_or(0), settings_.pot_range);
}

int WinKeyerSim::TurnKnob(int wpm) {
  int knob = 0;
  RunOnThread([this, wpm, &knob](Batch& batch) {
    const int place = std::clamp(wpm - settings_.pot_min, 0, std::min(settings_.pot_range, 63));
    const bool moved = options_.pot != place;
    options_.pot = static_cast<uint8_t>(place);
    knob = KnobWpmLocked();
    if (moved && decoder_.HostMode() && !MuteLocked() && master_fd_ >= 0) {
      batch.steps.push_back({std::nullopt, {static_cast<uint8_t>(0x80 | place)}, nullptr});
    }
    if (!options_.realistic || options_.unresponsive) return;
    WinKeyerModelOutput out;
    model_.TurnKnob(knob, SimClock::now(), out);
    batch.Add(out, MuteLocked());
  });
  return knob;
}

void WinKeyerSim::StallLine(bool stall) {
  RunOnThread([this, stall](Batch&) {
    stall_ = stall;
    line_next_.reset();  // bytes in transit are taken again when the line resumes
  });
}

bool WinKeyerSim::StopHostOutput(bool stop) {
  bool done = false;
  RunOnThread([this, stop, &done](Batch&) {
    if (slave_keeper_fd_ < 0 || master_fd_ < 0) return;
    termios settings{};
    if (::tcgetattr(slave_keeper_fd_, &settings) != 0) return;
    if (!stop) {
      // Flow control off starts a stopped output again.
      settings.c_iflag &= ~static_cast<tcflag_t>(IXON);
      done = ::tcsetattr(slave_keeper_fd_, TCSANOW, &settings) == 0;
      return;
    }
    settings.c_iflag |= IXON;
    settings.c_cc[VSTOP] = kXoffCharacter;
    settings.c_cc[VSTART] = kXonCharacter;
    if (::tcsetattr(slave_keeper_fd_, TCSANOW, &settings) != 0) return;
    std::lock_guard lock(write_mutex_);
    done = ::write(master_fd_, &kXoffCharacter, 1) == 1;
  });
  if (!done || !stop) return done;
  // The stop character is taken by the host's terminal a moment after it was written.
  for (int i = 0; i < 500; ++i) {
    pollfd p{slave_keeper_fd_, POLLOUT, 0};
    if (::poll(&p, 1, 0) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void WinKeyerSim::HoldKeying(bool hold) {
  RunOnThread([this, hold](Batch& batch) {
    hold_keying_ = hold;
    ApplyHoldLocked(batch);
  });
}

void WinKeyerSim::BreakIn(std::chrono::milliseconds paddle_time) {
  RunOnThread([this, paddle_time](Batch& batch) {
    if (!options_.realistic) return;
    WinKeyerModelOutput out;
    model_.BreakIn(SimClock::now(), paddle_time, out);
    batch.Add(out, MuteLocked());
  });
}

void WinKeyerSim::Paddle(const std::string& text) {
  RunOnThread([this, text](Batch& batch) {
    if (!options_.realistic || options_.unresponsive) return;
    WinKeyerModelOutput out;
    model_.Paddle(text, SimClock::now(), out);
    batch.Add(out, MuteLocked());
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
  return options_.realistic ? model_.Status() : kWinKeyerStatus;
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
    const uint8_t status = options_.realistic ? model_.Status() : kWinKeyerStatus;
    return (status & mask) == value;
  });
}

bool WinKeyerSim::WaitForIdle(std::chrono::milliseconds timeout) const {
  return WaitUntil(timeout, [&] { return IdleLocked(); });
}

bool WinKeyerSim::WaitUntilAnswered(std::chrono::milliseconds timeout) const {
  return WaitUntil(timeout,
                   [&] { return !line_next_ && !paused_until_ && LineQueuedLocked() == 0; });
}

bool WinKeyerSim::IdleLocked() const {
  if (line_next_ || paused_until_ || LineQueuedLocked() != 0) return false;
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
  decoder_ = WinKeyerDecoder(options_.stays_in_host_mode);
  model_.Reset();
  settings_ = stored_;
  line_next_.reset();
  paused_until_.reset();
  deferred_.clear();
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
  decoder_ = WinKeyerDecoder(options_.stays_in_host_mode);
  model_.Reset();
  settings_ = stored_;
  line_next_.reset();
  paused_until_.reset();
  deferred_.clear();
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

}  // namespace tonebridge
