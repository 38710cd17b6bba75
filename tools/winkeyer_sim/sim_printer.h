// What winkeyer-sim prints, one line per thing: the commands the host sends (text joined until
// a pause), what the realistic keyer keys (joined by words), and lines of its own. Pushed from
// the simulator's thread, printed on the main thread, which waits on Fd() until something comes
// or NextFlush() is due. Lines go to standard output, flushed one by one. With times, each
// command, each keyed character (a line of its own) and each keyer note ends with the time at
// which it happened, in seconds since a given start: "speed: 25 @ 1.234 s   [02 19]".
#pragma once

#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tools/winkeyer_sim/winkeyer_decoder.h"
#include "tools/winkeyer_sim/winkeyer_model.h"

namespace tonebridge {

// "C5 (XOFF, busy)": a status byte and the bits that are set.
std::string DescribeStatus(uint8_t status);

// A keyed character's timing by the keyer's clock, its start in seconds since `started`:
// "timing E at 3.412 s: 20 WPM, elements 60.0 ms, dot 60.0 ms". A word space: none.
std::string DescribeTiming(const WinKeyerKeyed& keyed, SimClock::time_point started);

class SimPrinter {
 public:
  using Clock = std::chrono::steady_clock;

  // With `raw`, every command's bytes follow its line in brackets: "speed: 25   [02 19]".
  explicit SimPrinter(bool raw, std::optional<Clock::time_point> times_since = std::nullopt);
  ~SimPrinter();
  SimPrinter(const SimPrinter&) = delete;
  SimPrinter& operator=(const SimPrinter&) = delete;

  // Readable (an eventfd) while something waits to be printed.
  int Fd() const { return fd_; }

  // `at`: when it happened (now when not given).
  void PushEvent(const WinKeyerEvent& event, std::optional<Clock::time_point> at = std::nullopt);
  void PushKeyed(const std::string& text, std::optional<Clock::time_point> at = std::nullopt);
  // A line of its own. A keyer note (status, loss) ends the keyed text before it but lets the
  // received text run on, so that a status change does not split what the host sent.
  void PushLine(std::string line, bool keyer_note = false);
  // " @ 1.234 s" for `at` with times; "" without.
  std::string Stamp(Clock::time_point at) const;

  // Prints what has been pushed; text that has paused long enough is printed too.
  void Print(Clock::time_point now);
  // When text held back is due to be printed; none while none is held.
  std::optional<Clock::time_point> NextFlush() const;
  // Prints everything still held.
  void FlushAll();

 private:
  struct Entry {
    enum Kind { kEvent, kKeyed, kLine, kKeyerNote } kind;
    WinKeyerEvent event;
    std::string text;
    Clock::time_point at;
  };
  void Push(Entry entry);
  void FlushText();
  void FlushKeyed();

  const bool raw_;
  const std::optional<Clock::time_point> times_since_;
  Clock::time_point text_at_;  // when the text held back began
  int fd_ = -1;
  std::mutex mutex_;
  std::deque<Entry> queue_;
  // Only the printing thread touches these.
  std::string text_;
  std::vector<uint8_t> raw_text_;
  Clock::time_point last_text_;
  std::string keyed_;
  Clock::time_point last_keyed_;
};

}  // namespace tonebridge
