// For tests of keyed text. Text leaves the keyer at the line's pace, driven by the front-end's
// timer; and it may be cut short (an abort drops what has not been written). WinKeyer text is
// made of units, a character, a merge 1B x y or a speed step 1C n, and a command never lands
// inside one.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "keyer/keyer_loop.h"
#include "keyer/uCWKeying.h"
#include "platform/loop_contract.h"

namespace tonebridge::test_support {

// Runs the keyer's side of a front-end's event loop, as the window and the headless loop do:
// reads what the keyer says when its line is readable, runs its timed work at its deadlines.
// Stops when `done` holds (true) or after `timeout` (false).
template <typename Done>
bool RunKeyerUntil(TCWKeying& keyer, Done done,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto give_up = std::chrono::steady_clock::now() + timeout;
  TLoopContract loop;
  AddKeyerToLoop(loop, keyer);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    // At most 50 ms at a time, so that `done` is asked again.
    PollOnce(loop, std::chrono::milliseconds(50));
  }
  return true;
}

// Runs the keyer's side of the event loop until no text waits in it any more (at most 10 s).
inline bool SendWaitingText(TCWKeying& keyer) {
  return RunKeyerUntil(keyer, [&] { return !keyer.Deadline(); });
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
