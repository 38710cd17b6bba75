// What the text written to a WinKeyer leaves held in it beyond its characters: the tunes, the
// keyer's own key-down (19 n), which it keys by itself even when this host is gone, and a PTT
// raised by text (18 01). Each byte of text written is told here; the backend lets the key and
// the PTT up at an abort and at the close, and asks before a tune goes whether it fits the
// budget (TKeyDownBudget::kLimit).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "keyer/key_down_budget.h"
#include "keyer/keyer_time.h"
#include "keyer/winkeyer_queue.h"

namespace tonebridge {

class TWinKeyerHolds {
 public:
  // A new session: nothing held.
  void Reset();
  // A byte of text left the line's queue; it reaches the keyer at `arrives`.
  void Written(const TPendingByte& byte, KeyerClock::time_point arrives);
  // A tune was handed over: from now on the key may be down.
  void Tuned() { tuned_ = true; }
  bool KeyMayBeDown() const { return tuned_; }
  // The key-up 0B 00 went at `now`.
  void KeyedUp(KeyerClock::time_point now) { key_down_.KeyUp(now); }
  // A PTT on 18 01 went to the keyer, and no 18 00 since.
  bool PttUp() const { return ptt_up_; }
  void PttDown() { ptt_up_ = false; }
  // The keyer holds nothing (it is done, or its buffer was cleared); the tune's mark stays.
  void KeyerEmpty() { key_down_.KeyerEmpty(); }
  // The buffer was cleared and the key let up: no tune is left.
  void Cleared();
  // The session ends (closed, or the line lost: the keyer's own time ends a tune then).
  void End();
  // The next unit of `queue` is a tune whose turn comes at `now` and would make the keyer hold
  // more than the budget: the log line that refuses it; none otherwise.
  std::optional<std::string> RefuseNextTune(const TWinKeyerQueue& queue,
                                            KeyerClock::time_point now) const;

 private:
  // A tune has been handed over since the last clear buffer or open: the key may be down now,
  // or go down once the text before it is keyed.
  bool tuned_ = false;
  TKeyDownBudget key_down_;  // the tunes in the keyer
  bool ptt_up_ = false;
  uint8_t unit_command_ = 0;  // the buffered command whose unit is being written (0: text)
};

}  // namespace tonebridge
