// The realistic keyer behind the simulated WinKeyer: a finite input buffer of host commands,
// keyed in order with standard Morse timing, status bytes on every change, echo of keyed
// characters, paddle break-in. Time is passed in, so it runs the same under a test's clock and
// the simulator's thread; it is not thread-safe (the simulator holds its lock around it).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tools/winkeyer_sim/winkeyer_decoder.h"

namespace tonebridge {

using SimClock = std::chrono::steady_clock;

// Status byte 0xC0-0xFF and its bits (bit 3 stays 0: in WK2 mode it marks push-button bytes).
inline constexpr uint8_t kWinKeyerStatus = 0xC0;
inline constexpr uint8_t kWinKeyerXoff = 0x01;     // input buffer more than two thirds full
inline constexpr uint8_t kWinKeyerBreakIn = 0x02;  // paddles in use; the buffer was emptied
inline constexpr uint8_t kWinKeyerBusy = 0x04;     // keying, or text waiting in the buffer
inline constexpr uint8_t kWinKeyerWait = 0x10;     // a buffered wait (0x1A n) is running

// Speeds outside the keyer's range (0 too) are taken as the nearest end of it.
inline constexpr int kWinKeyerMinWpm = 5;
inline constexpr int kWinKeyerMaxWpm = 99;

// One character as keyed: a letter, a merged pair, or a word space.
struct WinKeyerKeyed {
  std::string text;            // "C"; a merged pair as its two letters, "AR"; a word space " "
  bool merged = false;         // from 0x1B x y
  int wpm = 0;                 // the speed it was keyed at
  SimClock::time_point start;  // its first element begins
  SimClock::time_point end;    // its last element ends (for a space: = start)
};

// What a turn of the speed knob does while the host holds the keyer, as firmwares differ (each
// reports the knob's new place to the host):
enum class WinKeyerKnob {
  kReportOnly,   // nothing more while a host speed 02 n is in force; after 02 00 the knob rules
  kSpeedAtOnce,  // the knob's speed is the keyer's speed at once, host speed or not
  kNever,        // never, not even after 02 00 (that leaves the speed as it is)
};

struct WinKeyerModelOptions {
  size_t buffer_size = 128;  // bytes of buffered commands the keyer can hold (WK2: 128)
  double time_scale = 1.0;   // multiplies every Morse time and buffered wait; 0 keys at once
  int wpm = 20;              // speed after power-up and host open, until the host sets one
  bool echo = false;         // send each character to the host as it is keyed (also: mode bit 2)
  // the serial echo goes when a character starts, not once its last element has ended;
  bool echo_at_start = false;
  // Firmware behaviours that the manual's ideal keyer does not have:
  // the host close 00 03 restores the settings but leaves the keyer in host mode;
  bool stays_in_host_mode = false;
  // an XOFF reported when 0A empties the buffer is still reported (status C1, to status
  // requests too) until a command leaves the buffer with the fill at or below the mark;
  bool sticky_xoff = false;
  // a buffered speed 1C n lasts until 1E, 0A or the host close: 02 n sets the speed that 1E
  // returns to, but does not change the speed of the text meanwhile.
  bool sticky_buffered_speed = false;
  // the host close and the host open restore the settings but leave the buffer and the keying
  // alone: what a host sent before it went away is keyed on, into the next host's session.
  bool buffer_outlives_host = false;
  WinKeyerKnob knob = WinKeyerKnob::kReportOnly;
};

// The key output going down or coming up: a buffered key-down 19 n (a tune) starting and
// ending, or the immediate key 0B n.
struct WinKeyerKeyChange {
  bool down = false;
  SimClock::time_point at;
};

// What the keyer did in one call, in order of time.
struct WinKeyerModelOutput {
  std::vector<uint8_t> bytes;          // to the host: status bytes, echoed characters
  std::vector<WinKeyerKeyed> keyed;    // characters whose last element ended
  std::vector<size_t> lost;            // for each buffered command that did not fit: its bytes
  std::vector<uint8_t> statuses;       // every status change (sent only while in host mode)
  std::vector<WinKeyerKeyChange> key;  // every change of the key output
};

class WinKeyerModel {
 public:
  using TimePoint = SimClock::time_point;

  explicit WinKeyerModel(WinKeyerModelOptions options = {});

  // Keys everything that is due up to `now`. Times never go back: an earlier `now` counts as
  // the latest one seen.
  void Advance(TimePoint now, WinKeyerModelOutput& out);
  // A host command that was completed on the line at `now` (keying up to `now` runs first).
  // Text and the buffered commands 0x18-0x1F go into the buffer, or are lost whole when they do
  // not fit; 0x0A (clear: buffer emptied, keying stops), 0x08 (the last buffered character is
  // taken back), 0x02 (speed from the next character on), 0x0B n (the key down while n is not
  // 0; 0B 00 also ends a buffered key-down that is keying) and host open/close act at once.
  // The key goes down for a 19 n when its turn comes, for n seconds (scaled); a clear buffer,
  // a break-in and the host open or close let it up.
  // Answers to requests (status, pot, echo test) are the caller's.
  void Take(const WinKeyerEvent& event, TimePoint now, WinKeyerModelOutput& out);
  // The next time at which Advance() has something to do; none while nothing is timed.
  std::optional<TimePoint> NextDue() const;

  // A keyer just plugged in: host closed, buffer empty, idle, starting speed. The records
  // (keyed text, losses, largest fill) and the hold stay.
  void Reset();
  // While held, no new buffered command starts (the one keying ends): the buffer only fills.
  void SetHold(bool hold, TimePoint now, WinKeyerModelOutput& out);
  // Timing settings from the immediate commands, for the characters that start from now on:
  // Farnsworth 0D n (WPM, 0 off; above the speed, characters go at n WPM and the spaces
  // between them stretch to keep the speed), PTT lead-in and tail 04 lead tail (10 ms units: a
  // character that starts after the PTT has dropped waits the lead-in first; the PTT drops the
  // tail after a character's last element).
  void SetTiming(int farnsworth, int ptt_lead, int ptt_tail);
  // Where the speed knob stands, in WPM (its range's minimum plus its place), as the pot's
  // set-up 05 leaves it: the speed that 02 00 hands over to, where the firmware does.
  void SetKnobWpm(int wpm) { knob_wpm_ = wpm; }
  // The operator turns the knob to `wpm`: the speed changes as options.knob says.
  void TurnKnob(int wpm, TimePoint now, WinKeyerModelOutput& out);
  // The mode register 0E m as the host wrote it: bit 2 serial echo, bit 6 paddle echo.
  void SetMode(int mode) { mode_ = mode; }
  // The operator sends `text` with the paddles at the keyer's speed, from `now`: a host text
  // being keyed is broken into (BreakIn, for as long as the paddling lasts); with the paddle
  // echo on, each letter goes to the host about two dots after its last element, and a word
  // space once the gap has lasted seven dots.
  void Paddle(const std::string& text, TimePoint now, WinKeyerModelOutput& out);
  // The operator touches the paddles: buffer emptied, keying stopped, status with BREAKIN; the
  // status without it follows `paddle_time` later. Buffered text waits until then.
  void BreakIn(TimePoint now, SimClock::duration paddle_time, WinKeyerModelOutput& out);

  uint8_t Status() const;
  bool HostMode() const { return host_mode_; }
  // The key output is down (a tune, or the immediate key).
  bool KeyDown() const;
  // Nothing keying, nothing buffered, no break-in.
  bool Idle() const { return !current_ && buffer_.empty() && !break_in_; }
  int Wpm() const { return wpm_; }
  size_t Fill() const { return fill_; }
  size_t MaxFill() const { return max_fill_; }
  size_t Lost() const { return lost_; }
  const std::vector<WinKeyerKeyed>& Keyed() const { return keyed_; }
  const std::string& KeyedText() const { return keyed_text_; }

  // One dot at `wpm` after the time scale.
  SimClock::duration Dot(int wpm) const;

 private:
  struct Keying {
    WinKeyerEvent item;
    TimePoint start;
    TimePoint elements_end;  // the character counts as keyed here
    TimePoint end;           // the next item may start here
    int wpm = 0;
    bool is_character = false;
    bool recorded = false;
    bool waiting = false;   // 0x1A n
    bool key_down = false;  // 0x19 n
  };

  void StartNext(TimePoint now, WinKeyerModelOutput& out);
  bool SerialEcho() const { return options_.echo || (mode_ & 0x04) != 0; }
  void Record(WinKeyerModelOutput& out);
  void ReportStatus(WinKeyerModelOutput& out);
  void StopKeying();
  // Reset(), with the buffer and the keying kept when they outlive the host.
  void HostReset();
  // Reports a change of the key output at `at`.
  void UpdateKey(TimePoint at, WinKeyerModelOutput& out);

  WinKeyerModelOptions options_;
  bool host_mode_ = false;
  bool hold_ = false;
  bool break_in_ = false;
  TimePoint break_in_end_;
  TimePoint latest_;
  int base_wpm_;                 // set by 0x02; 0x1E returns to it
  int wpm_;                      // current speed, changed by 0x1C too
  int knob_wpm_ = 0;             // where the speed knob stands
  int mode_ = 0;                 // the mode register
  bool knob_rules_ = false;      // 02 00 is in force: the knob sets the speed
  bool buffered_speed_ = false;  // a 0x1C has been keyed and not cancelled
  bool stale_xoff_ = false;      // sticky_xoff: the XOFF that 0x0A left behind
  int farnsworth_ = 0;
  SimClock::duration ptt_lead_{0};
  SimClock::duration ptt_tail_{0};
  std::optional<TimePoint> ptt_off_at_;  // while the PTT is on: when it drops
  std::deque<WinKeyerEvent> buffer_;
  std::deque<std::pair<TimePoint, char>> paddle_echoes_;  // the paddle's, due in time order
  size_t fill_ = 0;
  std::optional<Keying> current_;
  uint8_t reported_ = kWinKeyerStatus;
  bool key_immediate_ = false;  // 0B 01 until 0B 00
  bool key_reported_ = false;

  size_t max_fill_ = 0;
  size_t lost_ = 0;
  std::vector<WinKeyerKeyed> keyed_;
  std::string keyed_text_;
};

// Keeps a speed byte within the keyer's range.
int ClampWpm(int wpm);

}  // namespace tonebridge
