/*
 * Pairs real sleeping with the steady clock and leaves Hold empty.
 */
#include "keyer/keyer_time.h"

#include "platform/process.h"

namespace tonebridge {

TKeyerTime TKeyerTime::Real() {
  return {[](std::chrono::milliseconds pause) { SleepFor(pause); },
          [] { return KeyerClock::now(); }};
}

}  // namespace tonebridge
