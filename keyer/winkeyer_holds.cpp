// The tunes and the PTT that text leaves held in a WinKeyer.
#include "keyer/winkeyer_holds.h"

#include <chrono>

#include "keyer/winkeyer_commands.h"

namespace tonebridge {

void TWinKeyerHolds::Reset() {
  tuned_ = false;
  ptt_up_ = false;
  unit_command_ = 0;
  key_down_.KeyerEmpty();
}

void TWinKeyerHolds::Written(const TPendingByte& byte, KeyerClock::time_point arrives) {
  if (byte.starts_unit) {
    unit_command_ = byte.character ? 0 : byte.byte;
    // Anything but a buffered command takes keying time that a tune after it waits for.
    const bool timeless = !byte.character && (byte.byte == winkeyer_command::kBufferedPtt ||
                                              byte.byte == winkeyer_command::kKeyDownFor ||
                                              byte.byte == winkeyer_command::kBufferedSpeed ||
                                              byte.byte == winkeyer_command::kCancelSpeed);
    if (!timeless) key_down_.TextSent();
  } else if (unit_command_ == winkeyer_command::kBufferedPtt) {
    ptt_up_ = byte.byte != 0;
  } else if (unit_command_ == winkeyer_command::kKeyDownFor) {
    key_down_.TuneSent(byte.byte, arrives);  // in the keyer once it has left the line
  }
}

void TWinKeyerHolds::Cleared() {
  tuned_ = false;
  key_down_.KeyerEmpty();
}

void TWinKeyerHolds::End() {
  tuned_ = false;
  ptt_up_ = false;
  key_down_.KeyerEmpty();
}

std::optional<std::string> TWinKeyerHolds::RefuseNextTune(const TWinKeyerQueue& queue,
                                                          KeyerClock::time_point now) const {
  if (queue.Empty()) return std::nullopt;
  const TPendingByte& next = queue.Front();
  if (!next.starts_unit || next.character || next.byte != winkeyer_command::kKeyDownFor ||
      queue.Size() < 2) {
    return std::nullopt;
  }
  const uint8_t seconds = queue.ByteAt(1);
  if (key_down_.Fits(seconds, now)) return std::nullopt;
  // The keyer would hold more key-down than one tune, and would key it even with this program
  // gone: the tune is not sent.
  const auto tenths =
      (std::chrono::duration_cast<std::chrono::milliseconds>(key_down_.Held(now)).count() + 50) /
      100;
  return "Refused a tune of " + std::to_string(seconds) + " s: the keyer holds " +
         std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) +
         " s of key-down already, " + std::to_string(TKeyDownBudget::kLimit.count()) + " s at most";
}

}  // namespace tonebridge
