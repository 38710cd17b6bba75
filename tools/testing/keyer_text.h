// For tests of keyed text. Text leaves the keyer at the line's pace, driven by the front-end's
// timer; and it may be cut short (an abort drops what has not been written). WinKeyer text is
// made of units, a character, a merge 1B x y or a speed step 1C n, and a command never lands
// inside one.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

#include "keyer/uCWKeying.h"

namespace tonebridge::test_support {

// Runs the keyer's timed work at its deadlines, as a front-end's timer would, until nothing
// waits (at most 10 s).
inline void SendWaitingText(TCWKeying& keyer) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (const std::optional<KeyerClock::time_point> due = keyer.Deadline()) {
    if (*due > give_up) break;
    std::this_thread::sleep_until(*due);
    keyer.Tick();
  }
}

// True when `sent` is `text` cut after a whole unit (the empty text and the whole text count).
inline bool IsUnitPrefix(const std::vector<uint8_t>& sent, const std::vector<uint8_t>& text) {
  if (sent.size() > text.size()) return false;
  size_t at = 0;
  while (at < sent.size()) {
    const size_t unit = text[at] == 0x1B ? 3 : text[at] == 0x1C ? 2 : 1;
    at += unit;
  }
  return at == sent.size() && std::equal(sent.begin(), sent.end(), text.begin());
}

}  // namespace tonebridge::test_support
