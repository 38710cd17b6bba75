/*
 * Keeps the sent tunes in order, each with its end where that can be worked out, and sums what is
 * left of them. Callers pass in the times; no clock is read here. Fits only asks, so TuneSent must
 * follow for a tune to count. A tune without a known end goes only through KeyerEmpty.
 */
#include "keyer/key_down_budget.h"

#include <algorithm>

namespace tonebridge {

KeyerClock::duration TKeyDownBudget::Held(KeyerClock::time_point now) const {
  KeyerClock::duration held{0};
  for (const TTune& tune : tunes_) {
    // The upper bound matters before a tune starts: 3 s queued behind 4 s ends in 7 s but counts
    // 3.
    held += tune.ends ? std::clamp<KeyerClock::duration>(*tune.ends - now, KeyerClock::duration(0),
                                                         tune.length)
                      : tune.length;
  }
  return held;
}

bool TKeyDownBudget::Fits(uint8_t seconds, KeyerClock::time_point now) const {
  return Held(now) + std::chrono::seconds(seconds) <= kLimit;
}

void TKeyDownBudget::ForgetOver(KeyerClock::time_point now) {
  std::erase_if(tunes_, [now](const TTune& tune) { return tune.ends && *tune.ends <= now; });
}

void TKeyDownBudget::TuneSent(uint8_t seconds, KeyerClock::time_point arrives) {
  ForgetOver(arrives);
  TTune tune{std::chrono::seconds(seconds), std::nullopt};
  // One unknown end makes the start of every later tune unknown as well.
  const bool after_unknown =
      behind_text_ ||
      std::any_of(tunes_.begin(), tunes_.end(), [](const TTune& before) { return !before.ends; });
  if (!after_unknown) {
    KeyerClock::time_point start = arrives;
    for (const TTune& before : tunes_) start = std::max(start, *before.ends);
    tune.ends = start + tune.length;
  }
  tunes_.push_back(tune);
}

void TKeyDownBudget::TextSent() {
  behind_text_ = true;
}

void TKeyDownBudget::KeyerEmpty() {
  tunes_.clear();
  behind_text_ = false;
}

void TKeyDownBudget::KeyUp(KeyerClock::time_point now) {
  // Otherwise a tune already over would be erased in place of the one keying now.
  ForgetOver(now);
  // The first tune keys now only when its start is known: one behind text may not have begun,
  // and the key-up does not reach it.
  if (!tunes_.empty() && tunes_.front().ends) tunes_.erase(tunes_.begin());
}

}  // namespace tonebridge
