// The WinKeyer's serial line: bytes written one at a time on the line's schedule.
#include "keyer/winkeyer_line.h"

#include <utility>

namespace tonebridge {

TWinKeyerLine::TWinKeyerLine(std::unique_ptr<TSerialLine> line, TKeyerTime time, FailureSink failed)
    : line_(std::move(line)), time_(std::move(time)), failed_(std::move(failed)) {}

KeyerClock::time_point TWinKeyerLine::NextLineFree(KeyerClock::time_point free_at,
                                                   KeyerClock::time_point now) {
  // A byte written less than a byte time after the line was free keeps the schedule: the wake-up
  // came late, the line did not stand idle, and late wake-ups must not add up. After a longer
  // gap the line was idle, and the schedule starts afresh from now: no burst to catch up.
  return (now < free_at + kByteTime ? free_at : now) + kByteTime;
}

TStatus TWinKeyerLine::Put(uint8_t byte) {
  TStatus written = line_->SendByte(byte);
  if (written.Ok()) free_at_ = NextLineFree(free_at_, time_.Now());
  return written;
}

TStatus TWinKeyerLine::PutBytes(std::initializer_list<uint8_t> bytes) {
  for (const uint8_t byte : bytes) {
    if (TStatus written = Put(byte); !written.Ok()) return written;
  }
  return {};
}

bool TWinKeyerLine::Write(uint8_t byte) {
  const TStatus written = Put(byte);
  if (written.Ok()) return true;
  if (failed_) failed_(written);
  return false;
}

TStatus TWinKeyerLine::WriteSpeedNow(uint16_t speed) {
  // No keyer session: nothing else runs on the line, and the pause is kept here. A line that
  // stopped shows in the write after the drain.
  (void)line_->DrainOutput();
  TStatus written = PutBytes({0x02, static_cast<uint8_t>(speed & 0xFF)});
  time_.Pause(kCommandPause);
  return written;
}

}  // namespace tonebridge
