// The WinKeyer's line queue: text waiting for the line, and the speed pause.
#include "keyer/winkeyer_queue.h"

#include <algorithm>
#include <utility>

namespace tonebridge {
namespace {

constexpr uint8_t kCancelBufferedSpeed = winkeyer_command::kCancelSpeed;

}  // namespace

TWinKeyerQueue::TWinKeyerQueue(TWinKeyerLine& line, WrittenSink written)
    : line_(line), written_(std::move(written)) {}

void TWinKeyerQueue::Add(const TWinKeyerUnit& unit) {
  for (size_t i = 0; i < unit.bytes.size(); ++i) {
    waiting_.push_back({unit.bytes[i], i == 0, i == 0 && unit.character});
  }
}

bool TWinKeyerQueue::WriteNext() {
  TWrittenByte written{waiting_.front(), {}};
  const TPendingByte& next = written.pending;
  // Taken off the queue once written: a write that fails counts the byte as not keyed.
  if (!line_.Write(next.byte)) return false;
  if (next.starts_unit && next.character) {
    written.unit.push_back(next.byte);
    for (size_t i = 1; i < waiting_.size() && !waiting_[i].starts_unit; ++i) {
      written.unit.push_back(waiting_[i].byte);
    }
  }
  waiting_.pop_front();
  // A buffered speed step 1C lasts in the keyer until a buffered 1E; the other buffered
  // commands of a text (18 n, 19 n) leave the speed alone.
  if (next.starts_unit && !next.character) {
    if (next.byte == winkeyer_command::kBufferedSpeed) step_in_keyer_ = true;
    if (next.byte == winkeyer_command::kCancelSpeed) step_in_keyer_ = false;
  }
  if (written_) written_(written);
  return true;
}

bool TWinKeyerQueue::FinishUnit() {
  while (line_.InSession() && !waiting_.empty() && !waiting_.front().starts_unit) {
    if (!WriteNext()) return false;
  }
  return true;
}

void TWinKeyerQueue::DropFront(size_t bytes) {
  waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(bytes));
}

size_t TWinKeyerQueue::DropUnits() {
  auto first_unit = std::find_if(waiting_.begin(), waiting_.end(),
                                 [](const TPendingByte& p) { return p.starts_unit; });
  const size_t characters =
      static_cast<size_t>(std::count_if(first_unit, waiting_.end(), [](const TPendingByte& p) {
        return p.starts_unit && p.character;
      }));
  waiting_.erase(first_unit, waiting_.end());
  return characters;
}

size_t TWinKeyerQueue::CharactersWaiting() const {
  return static_cast<size_t>(
      std::count_if(waiting_.begin(), waiting_.end(),
                    [](const TPendingByte& p) { return p.starts_unit && p.character; }));
}

void TWinKeyerQueue::SetSpeed(uint16_t speed) {
  // The speed commands waiting for the pause all go before any text, so only the last of them
  // counts: a burst of them delays the text by one pause at most.
  speeds_waiting_.clear();
  speeds_waiting_.push_back(speed);
  SendWaitingSpeed();
}

void TWinKeyerQueue::WriteSpeed(uint16_t speed) {
  // The drain waits for at most the one byte in flight.
  if (!FinishUnit()) return;
  (void)line_.Serial().DrainOutput();  // a line that stopped shows in the write that follows
  // A speed step sent with text lasts in the keyer until it is cancelled: without 1E (itself
  // buffered, so text already in the keyer keeps its step up to it) the new speed would not
  // take effect.
  if (step_in_keyer_) {
    if (!line_.Write(kCancelBufferedSpeed)) return;
    step_in_keyer_ = false;
  }
  if (!line_.Write(0x02) || !line_.Write(static_cast<uint8_t>(speed & 0xFF))) return;
  held_until_ = line_.Now() + kSpeedPause;
  line_.Hold(kSpeedPause);
}

bool TWinKeyerQueue::SendWaitingSpeed() {
  if (!line_.InSession() || speeds_waiting_.empty() || Held()) return false;
  const uint16_t speed = speeds_waiting_.front();
  speeds_waiting_.pop_front();
  WriteSpeed(speed);
  return true;
}

void TWinKeyerQueue::KeepLastSpeed() {
  if (speeds_waiting_.size() > 1) {
    speeds_waiting_.erase(speeds_waiting_.begin(), speeds_waiting_.end() - 1);
  }
}

void TWinKeyerQueue::WaitOutSpeedPauses() {
  while (line_.InSession() && (Held() || !speeds_waiting_.empty())) {
    if (Held()) {
      line_.Pause(std::chrono::ceil<std::chrono::milliseconds>(held_until_ - line_.Now()));
    } else {
      SendWaitingSpeed();
    }
  }
}

void TWinKeyerQueue::SendCommandAfterPauses(const std::vector<uint8_t>& bytes) {
  WaitOutSpeedPauses();
  (void)WriteCommand(bytes);
}

void TWinKeyerQueue::SendCommand(const std::vector<uint8_t>& bytes) {
  // Nothing goes within the pause after a speed command: the command waits for its end, and
  // for the speed commands and other commands still waiting.
  if (Held() || !speeds_waiting_.empty() || !commands_waiting_.empty()) {
    commands_waiting_.push_back(bytes);
    return;
  }
  (void)WriteCommand(bytes);
}

bool TWinKeyerQueue::WriteCommand(const std::vector<uint8_t>& bytes) {
  if (!FinishUnit()) return false;
  for (const uint8_t byte : bytes) {
    if (!line_.Write(byte)) return false;
  }
  return true;
}

bool TWinKeyerQueue::SendWaitingCommands() {
  while (line_.InSession() && !Held() && speeds_waiting_.empty() && !commands_waiting_.empty()) {
    const std::vector<uint8_t> bytes = std::move(commands_waiting_.front());
    commands_waiting_.pop_front();
    if (!WriteCommand(bytes)) return false;
  }
  return line_.InSession();
}

void TWinKeyerQueue::ForgetCommands() {
  speeds_waiting_.clear();
  commands_waiting_.clear();
}

void TWinKeyerQueue::Reset() {
  waiting_.clear();
  ForgetCommands();
  held_until_ = {};
  step_in_keyer_ = false;
}

}  // namespace tonebridge
