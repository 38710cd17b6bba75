/*
 * Tells the host's text from the paddle's letters by comparing each echo with the next letter
 * expected. Sent queues the expected letters under their message, Echo takes them off, and Finish
 * turns completed messages at the front into log lines. Dropped moves the outstanding letters to a
 * second queue, which Echo still tries until the grace time ends. Dropped messages and paddle
 * words are told only by Tick, so it has to be called when Deadline is reached.
 */
#include "keyer/winkeyer_echo.h"

#include <algorithm>

namespace tonebridge {
namespace {

std::string Trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

}  // namespace

TWinKeyerEcho::TMessage& TWinKeyerEcho::Current() {
  if (messages_.empty() || messages_.back().ended) messages_.emplace_back();
  return messages_.back();
}

void TWinKeyerEcho::Sent(const std::string& letters) {
  ++sent_;
  if (!letters.empty()) {  // a character the keyer does not echo is not counted
    TMessage& message = Current();
    ++message.outstanding;
    // Numbered from the last Reset, not by position, so that it still fits after Finish has
    // removed messages from the front.
    const size_t number = first_message_ + messages_.size() - 1;
    for (size_t i = 0; i < letters.size(); ++i) {
      expected_.push_back({letters[i], i + 1 == letters.size(), number});
    }
  }
  // Checked after the character has joined its message: with 3 sent and 1 waiting the end is
  // stored as 4, and the fourth character still belongs to the old message.
  while (!ends_.empty() && sent_ >= ends_.front()) {
    ends_.pop_front();
    if (!messages_.empty()) messages_.back().ended = true;
  }
}

void TWinKeyerEcho::EndMessage(size_t waiting) {
  if (waiting > 0) {
    ends_.push_back(sent_ + waiting);
  } else if (!messages_.empty()) {
    messages_.back().ended = true;
  }
}

TWinKeyerEcho::TDue TWinKeyerEcho::Echo(uint8_t byte, KeyerClock::time_point now) {
  TDue due;
  const char letter = static_cast<char>(byte);
  const auto take = [&](std::deque<TExpected>& queue) {
    // A keyer that does not echo word spaces: the space is passed over.
    if (queue.size() > 1 && queue.front().letter == ' ' && letter != ' ' &&
        queue[1].letter == letter) {
      // The skipped space still counts as keyed, so it appears in the line and does not keep its
      // message open.
      const TExpected space = queue.front();
      queue.pop_front();
      TMessage& message = messages_[space.message - first_message_];
      message.on_air += ' ';
      --message.outstanding;
    }
    if (queue.empty() || queue.front().letter != letter) return false;
    const TExpected expected = queue.front();
    queue.pop_front();
    TMessage& message = messages_[expected.message - first_message_];
    message.on_air += letter;
    // A merged pair is one character: the 'A' of "AR" leaves the count alone, the 'R' lowers it.
    if (expected.last_of_character) --message.outstanding;
    return true;
  };
  const bool in_grace = grace_until_ && now <= *grace_until_;
  if ((in_grace && take(cut_)) || take(expected_)) {
    due.all_keyed = expected_.empty();
    Finish(due, false);
  } else if (paddle_on_ && byte >= 0x20 && byte < 0x7F) {
    Paddle(letter, now);
  }
  return due;
}

void TWinKeyerEcho::Paddle(char letter, KeyerClock::time_point now) {
  // Leading and repeated spaces are ignored before the time is updated, so they do not prolong the
  // pause.
  if (letter == ' ' && (paddle_.empty() || paddle_.back() == ' ')) return;
  paddle_ += letter;
  paddle_at_ = now;
}

void TWinKeyerEcho::Dropped(size_t dropped, KeyerClock::time_point now) {
  // If the last message has already ended, Current starts a new one to carry this count.
  if (dropped > 0) Current().never_sent += dropped;
  if (messages_.empty()) return;
  for (TMessage& message : messages_) {
    message.ended = true;
    message.dropped = true;
  }
  ends_.clear();  // what waited in the host is gone with the rest
  // Appended, because letters from an earlier drop may still be awaited.
  cut_.insert(cut_.end(), expected_.begin(), expected_.end());
  expected_.clear();
  grace_until_ = now + kGrace;
}

void TWinKeyerEcho::Finish(TDue& due, bool force) {
  while (!messages_.empty()) {
    TMessage& message = messages_.front();
    // A dropped message waits for the forced call even with nothing outstanding, and holds back
    // those behind it, which keeps the lines in order.
    const bool done = message.dropped ? force : message.ended && message.outstanding == 0;
    if (!done) return;
    if (const std::string on_air = Trimmed(message.on_air); !on_air.empty()) {
      due.lines.push_back("On air: " + on_air);
    }
    due.not_keyed += message.outstanding + message.never_sent;
    messages_.pop_front();
    ++first_message_;
  }
}

std::optional<KeyerClock::time_point> TWinKeyerEcho::Deadline() const {
  std::optional<KeyerClock::time_point> due = grace_until_;
  if (!paddle_.empty()) {
    const KeyerClock::time_point told = paddle_at_ + kPaddlePause;
    due = due ? std::min(*due, told) : told;
  }
  return due;
}

TWinKeyerEcho::TDue TWinKeyerEcho::Tick(KeyerClock::time_point now) {
  TDue due;
  if (grace_until_ && now >= *grace_until_) {
    // What was cut and has not been reported by now never went on the air.
    cut_.clear();
    grace_until_.reset();
    // Runs after cut_ is emptied, since its entries refer to messages that are removed here.
    Finish(due, true);
  }
  if (!paddle_.empty() && now >= paddle_at_ + kPaddlePause) {
    if (const std::string words = Trimmed(paddle_); !words.empty()) {
      due.lines.push_back("Paddle: " + words);
    }
    paddle_.clear();
  }
  return due;
}

void TWinKeyerEcho::Reset() {
  sent_ = 0;
  ends_.clear();
  messages_.clear();
  first_message_ = 0;
  expected_.clear();
  cut_.clear();
  grace_until_.reset();
  paddle_.clear();
}

}  // namespace tonebridge
