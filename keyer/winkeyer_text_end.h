// The end of the text on a WinKeyer: the moment the keyer has keyed all the text it was given,
// told by its status bytes, for the replies that wait for it (WhenKeyed) and for the tunes'
// budget (a keyer done with its text holds no key-down). The keyer is done when, after the last
// byte went, it reported not busy having reported busy, or answered a status request 15 with
// not busy. A status byte read less than two byte times after the last byte was written may
// have left the keyer before that byte arrived: not-busy there tells nothing of the text. A
// keyer that reports nothing is asked kDoneQuery after the last byte, and every kSilenceQuery
// while it says busy. The backend writes the requests; this object says when.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "keyer/keyer_time.h"

namespace tonebridge {

class TWinKeyerTextEnd {
 public:
  // A keyer that said nothing of the text's end this long after its last byte is asked.
  static constexpr std::chrono::milliseconds kDoneQuery{100};

  // What a status byte tells of the text.
  struct TVerdict {
    bool keyer_empty = false;  // the keyer has keyed all it was given, the tunes among it too
    bool done = false;         // and nothing waits in the host: the text is done (call Done)
  };

  // `keyed` once the text is done; replaces the watch set before.
  void Watch(std::function<void()> keyed) { when_keyed_ = std::move(keyed); }
  void ForgetWatch() { when_keyed_ = nullptr; }
  bool Watching() const { return static_cast<bool>(when_keyed_); }
  // Text was written that the keyer has not finished.
  bool Pending() const { return !text_done_; }

  // A byte of text was written at `now`.
  void Written(KeyerClock::time_point now);
  // A status byte with its busy bit, at `now`; `more_waiting`: text still waits in the host.
  TVerdict Take(bool busy, KeyerClock::time_point now, bool more_waiting);
  // The keyer is done with the text: the watch is called, once.
  void Done();
  // No text is left to wait for (an abort, a break-in, a close, a lost line): the watch goes.
  void Forget();
  // The keyer's buffer was cleared: it is not busy (a not-busy it sent for the clear, read
  // late, must not pass for the end of text written after it).
  void KeyerIdle() { keyer_busy_ = false; }

  // When the keyer is to be asked whether the text is done, the pause after a speed command
  // ending at `held_until`; none while no watch waits.
  std::optional<KeyerClock::time_point> QueryDue(KeyerClock::time_point held_until) const;
  // The request is being written ...
  void Asking() { done_query_wanted_ = false; }
  // ... and went at `now`.
  void Asked(KeyerClock::time_point now) { done_query_at_ = now; }

 private:
  std::function<void()> when_keyed_;
  bool text_done_ = true;           // the keyer has finished all text written to it
  bool keyer_busy_ = false;         // the busy bit of the last status byte
  bool busy_since_ = false;         // busy since the last byte was written (or busy when it went)
  bool heard_since_ = false;        // busy since the last byte, or any status after it arrived
  bool done_query_wanted_ = false;  // not busy, without having been busy: to be asked
  KeyerClock::time_point text_written_at_{};
  KeyerClock::time_point status_at_{};  // the last status byte counted by heard_since_
  std::optional<KeyerClock::time_point> done_query_at_;
};

}  // namespace tonebridge
