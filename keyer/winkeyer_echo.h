// What the keyer reports keyed, with its echoes on: the serial echo (each character of the
// host's text as the keyer keys it) and the paddle echo (each letter the operator sends with
// the paddles). The two look the same on the wire, and the keyer's break-in bit is no reliable
// sign of the paddle (some firmwares never raise it for paddling from idle), so an echo is the
// host's text when it is the next character sent and not yet echoed, and the paddle's
// otherwise. Pure: the backend tells it what it writes and what the keyer sends, with the time.
//
// The host's text is counted by message (the text of one request): once every character of a
// message has been echoed, its line is due, "On air: CQ TEST DE K1ABC". An abort or a break-in
// ends what was sent: echoes that were on their way still count for kGrace, then the message's
// line says what did go out, and the characters never reported keyed (with those that never
// left the host) are counted as not keyed. The paddle's letters are joined into words and told
// once the paddle has paused for kPaddlePause, "Paddle: TU 5NN".
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "keyer/keyer_time.h"

namespace tonebridge {

class TWinKeyerEcho {
 public:
  // Echoes on their way when the keyer dropped its buffer still arrive this long after.
  static constexpr std::chrono::milliseconds kGrace{60};
  // The paddle's words are told once no paddle letter has come for this long.
  static constexpr std::chrono::seconds kPaddlePause{2};

  // What is due: lines for the log in order, characters never keyed (after an abort or a
  // break-in), and whether the host's text has all been reported keyed.
  struct TDue {
    std::vector<std::string> lines;
    size_t not_keyed = 0;
    bool all_keyed = false;
  };

  // With `paddle`, echoes that are not the host's text are the paddle's letters; without, they
  // are put aside.
  explicit TWinKeyerEcho(bool paddle) : paddle_on_(paddle) {}

  // A character of the host's text went to the keyer; `letters` are what it echoes for it (one
  // letter, or two for a merged pair; none for a character it does not echo).
  void Sent(const std::string& letters);
  // The current message is complete once `waiting` more characters (those of it still waiting
  // in the host) have been sent: the next one starts another.
  void EndMessage(size_t waiting);
  // An echo at `now`.
  TDue Echo(uint8_t byte, KeyerClock::time_point now);
  // The keyer dropped its buffer (an abort, or the paddle broke in) at `now`; `dropped`
  // characters waiting in the host will never go.
  void Dropped(size_t dropped, KeyerClock::time_point now);
  std::optional<KeyerClock::time_point> Deadline() const;
  TDue Tick(KeyerClock::time_point now);
  // A new keyer session: nothing is outstanding.
  void Reset();

 private:
  struct TMessage {
    std::string on_air;      // what the keyer reported keyed
    size_t outstanding = 0;  // characters sent and not yet reported
    size_t never_sent = 0;   // characters dropped before they went (an abort, a break-in)
    bool ended = false;      // EndMessage came
    bool dropped = false;    // cut by an abort or a break-in
  };
  struct TExpected {
    char letter;
    bool last_of_character;
    size_t message;  // index into messages_ counted from first_message_
  };

  TMessage& Current();
  // Lines of the messages at the front that are done.
  void Finish(TDue& due, bool force);
  void Paddle(char letter, KeyerClock::time_point now);

  bool paddle_on_;
  std::deque<TMessage> messages_;
  size_t first_message_ = 0;  // the number of the message at messages_.front()
  size_t sent_ = 0;           // characters sent in all
  std::deque<size_t> ends_;   // the value of sent_ at which each message still to end ends
  std::deque<TExpected> expected_;
  std::deque<TExpected> cut_;  // sent before the buffer was dropped: still awaited for kGrace
  std::optional<KeyerClock::time_point> grace_until_;
  std::string paddle_;
  KeyerClock::time_point paddle_at_{};
};

}  // namespace tonebridge
