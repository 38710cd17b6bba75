// The line queue: text that waits here for the WinKeyer's line, in order, and the pause after a
// speed command. Text goes out a byte at a time when the backend pumps it (the line's schedule,
// XOFF and the tunes' budget are the backend's to weigh); every byte that leaves is told to the
// written sink. A unit (a character, a merge 1B x y, a speed step 1C n) is never split on the
// wire by a command: the keyer would read the command as the unit's parameter.
//
// After a speed command 02 n the keyer is given 50 ms to take it in: nothing else is written
// for that long. The pause is a deadline for the front-end's loop, not a wait: text waits, and
// further speed commands collapse into the last one, which goes before the text when the pause
// ends; immediate commands given within the pause wait for it, in order.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "keyer/winkeyer_line.h"
#include "keyer/winkeyer_units.h"

namespace tonebridge {

// One byte of text waiting.
struct TPendingByte {
  uint8_t byte = 0;
  bool starts_unit = false;
  bool character = false;  // the unit is a keyed character (not a buffered command)
};

// A byte of text that has left the queue; with the first byte of a character, the bytes of its
// whole unit.
struct TWrittenByte {
  TPendingByte pending;
  std::vector<uint8_t> unit;
};

class TWinKeyerQueue {
 public:
  // Text that may wait here; the rest of a message past it is refused and counted.
  static constexpr size_t kMaxWaiting = 64 * 1024;
  // After a speed command nothing else goes to the keyer for this long.
  static constexpr std::chrono::milliseconds kSpeedPause{50};
  using WrittenSink = std::function<void(const TWrittenByte& written)>;

  // `line` must outlive the queue.
  TWinKeyerQueue(TWinKeyerLine& line, WrittenSink written);

  // Text: room for `bytes` more; adding; what waits.
  bool Fits(size_t bytes) const { return waiting_.size() + bytes <= kMaxWaiting; }
  void Add(const TWinKeyerUnit& unit);
  bool Empty() const { return waiting_.empty(); }
  // The next byte begins a unit (XOFF and the budget weigh whole units).
  bool NextStartsUnit() const { return !waiting_.empty() && waiting_.front().starts_unit; }
  const TPendingByte& Front() const { return waiting_.front(); }
  uint8_t ByteAt(size_t index) const { return waiting_[index].byte; }
  size_t Size() const { return waiting_.size(); }
  // Writes the first waiting byte and takes it off the queue; false when the line failed.
  bool WriteNext();
  // Writes the rest of a unit whose first byte is out, at once: before a command, nothing of
  // a unit may still be waiting. False when the line failed.
  bool FinishUnit();
  // Takes the first `bytes` off the queue unwritten.
  void DropFront(size_t bytes);
  // Drops the waiting units (not the rest of one already started); gives their characters.
  size_t DropUnits();
  // The characters of the units waiting.
  size_t CharactersWaiting() const;
  void Clear() { waiting_.clear(); }

  // The speed pause: within it; its end.
  bool Held() const { return line_.Now() < held_until_; }
  KeyerClock::time_point HeldUntil() const { return held_until_; }
  // Speed or immediate commands wait for the pause.
  bool SpeedsWaiting() const { return !speeds_waiting_.empty(); }
  bool CommandsWaiting() const { return !commands_waiting_.empty(); }
  // A speed command: it does not wait behind text, only for the pause of the speed command
  // before it; of the speed commands waiting for that pause only the last counts.
  void SetSpeed(uint16_t speed);
  // The next waiting speed command, once the pause of the one before is over. True when one was
  // written (a new pause has begun).
  bool SendWaitingSpeed();
  // Of the speed commands waiting, only the last one stays.
  void KeepLastSpeed();
  // An immediate command: written at once (after the rest of a unit already begun), or once the
  // pause and the commands before it are over.
  void SendCommand(const std::vector<uint8_t>& bytes);
  // The immediate commands that waited for a speed command's pause; false when the line failed
  // or the session is over.
  bool SendWaitingCommands();
  // An immediate command once the pauses of the speed commands given so far have passed, in
  // the call (after the rest of a unit already begun).
  void SendCommandAfterPauses(const std::vector<uint8_t>& bytes);
  // The keyer's buffer was cleared: a buffered speed step no longer lasts there.
  void KeyerCleared() { step_in_keyer_ = false; }
  // The session ends: the commands waiting for a pause go with it.
  void ForgetCommands();
  // A new session: nothing waits, no pause runs.
  void Reset();

 private:
  // 02 n now (after the rest of a begun unit and the byte in flight); the pause begins.
  void WriteSpeed(uint16_t speed);
  // Lets the pauses of the speed commands given so far pass, in the call.
  void WaitOutSpeedPauses();
  bool WriteCommand(const std::vector<uint8_t>& bytes);

  TWinKeyerLine& line_;
  WrittenSink written_;
  std::deque<TPendingByte> waiting_;
  KeyerClock::time_point held_until_{};  // the pause after the last speed command ends
  std::deque<uint16_t> speeds_waiting_;
  std::deque<std::vector<uint8_t>> commands_waiting_;  // immediate commands behind a pause
  // A buffered speed step 1C n has gone to the keyer since the last clear buffer, open or
  // cancel 1E: it may still be in effect there, and would outlast a speed command 02 n.
  bool step_in_keyer_ = false;
};

}  // namespace tonebridge
