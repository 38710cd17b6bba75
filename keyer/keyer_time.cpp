#include "keyer/keyer_time.h"

#include <thread>

namespace tonebridge {

TKeyerTime TKeyerTime::Real() {
  return {[](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); },
          [] { return KeyerClock::now(); }};
}

}  // namespace tonebridge
