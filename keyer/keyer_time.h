// The keyer's time: the fixed pauses of the keyer protocol and the clock of timed work. Real by
// default; tests record the pauses and step the clock, so a fake serial line hands out its own.
#pragma once

#include <chrono>
#include <functional>

namespace tonebridge {

using KeyerClock = std::chrono::steady_clock;

// Hold (may be empty) hears of a pause that is kept without waiting: the backend writes nothing
// for that long, and the front-end's loop, through Deadline() and Tick(), lets the time pass;
// real time has nothing to do for it.
struct TKeyerTime {
  std::function<void(std::chrono::milliseconds)> Pause;
  std::function<KeyerClock::time_point()> Now;
  std::function<void(std::chrono::milliseconds)> Hold = nullptr;
  static TKeyerTime Real();
};

}  // namespace tonebridge
