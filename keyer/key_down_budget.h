// The key-down that a WinKeyer holds: the tunes (19 n) written to it and not over yet. The
// keyer keys what it holds by itself, also when the host that sent it is gone, so the host
// keeps the sum to kLimit: a tune that would pass it is not sent.
//
// A tune is over when the keyer says so (not busy, after having been busy since it was sent),
// when a clear buffer emptied the keyer, or by its own time: a tune with nothing but other tunes
// before it in the keyer starts when it arrives or when the tune before it ends, and counts
// only what is left of its seconds. A tune behind text starts when the keyer is done with the
// text, which the host does not know: it counts whole until the keyer reports that it is done.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "keyer/keyer_time.h"

namespace tonebridge {

class TKeyDownBudget {
 public:
  // The most key-down the keyer may hold: the longest single tune.
  static constexpr std::chrono::seconds kLimit{10};

  // The key-down the keyer may still key from `now` on.
  KeyerClock::duration Held(KeyerClock::time_point now) const;
  // A tune of `seconds` may go to the keyer now.
  bool Fits(uint8_t seconds, KeyerClock::time_point now) const;
  // A tune of `seconds` went to the keyer and reaches it at `arrives`.
  void TuneSent(uint8_t seconds, KeyerClock::time_point arrives);
  // A character went to the keyer: what follows it waits for its keying.
  void TextSent();
  // The keyer has keyed all it was given, or its buffer was cleared: it holds nothing.
  void KeyerEmpty();
  // The key-up 0B 00: the tune that keys now (the first one, when nothing but tunes is before
  // it) ends.
  void KeyUp(KeyerClock::time_point now);
  bool Empty() const { return tunes_.empty(); }

 private:
  void ForgetOver(KeyerClock::time_point now);

  struct TTune {
    KeyerClock::duration length;
    std::optional<KeyerClock::time_point> ends;  // none: behind text
  };

  std::vector<TTune> tunes_;
  bool behind_text_ = false;  // a character went since the keyer last held nothing
};

}  // namespace tonebridge
