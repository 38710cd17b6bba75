// What the WinKeyer's own hands do while a host holds it, as far as the settings file's
// [Keyer] section asks for it: the speed knob (knob = MIN-MAX), the record of what went on the
// air (on_air_log, the serial echo) and the paddle's text (paddle_echo). The backend hands it
// every byte the keyer sends and the text it writes, and runs its timed work; it answers
// through the sinks: a speed to send (the knob's), and reports (the speed in force, log lines,
// characters never keyed). With nothing asked for it does nothing at all.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "keyer/keyer_backend.h"
#include "keyer/winkeyer_echo.h"
#include "keyer/winkeyer_knob.h"
#include "keyer/winkeyer_reply.h"

namespace tonebridge {

// The [Keyer] keys of the keyer's hands.
struct TKeyerHands {
  std::optional<TKnobRange> knob;
  bool on_air_log = false;   // mode register bit 2, serial echo
  bool paddle_echo = false;  // mode register bit 6, paddle echo
  bool operator==(const TKeyerHands&) const = default;
};

class TWinKeyerHands {
 public:
  struct TSinks {
    // Sends 02 n now, as the keyer's speed in force (the knob's answer).
    std::function<void(uint16_t wpm)> set_speed;
    ReportSink report;
    // Every character of the host's text has been reported keyed (on_air_log).
    std::function<void()> all_keyed;
  };

  explicit TWinKeyerHands(TSinks sinks) : sinks_(std::move(sinks)) {}

  // At every open, before the keyer is set up: what the settings ask for now.
  void Configure(const TKeyerHands& hands);
  const TKeyerHands& Asked() const { return asked_; }
  // The knob, while one is set up.
  const std::optional<TWinKeyerKnob>& Knob() const { return knob_; }
  // The pot query's answer at the open; where the knob stands, in WPM (0 without a knob).
  uint16_t KnobFound(uint8_t report);

  // Every byte the keyer sends after the open, decoded, at `now`.
  void Take(const TKeyerByte& said, KeyerClock::time_point now);
  // The logger set a speed: it rules until the knob is turned again.
  void SpeedSet();
  // The record of what went on the air is kept (on_air_log).
  bool CountsOnAir() const { return asked_.on_air_log; }
  // A character of the host's text, the bytes of its unit (a letter, or 1B x y), went to the
  // keyer.
  void Sent(const std::vector<uint8_t>& unit);
  // The text of one request is complete; `waiting` characters of it still wait in the host.
  void EndMessage(size_t waiting);
  // The keyer dropped its buffer (an abort, or the paddle broke in); `dropped` characters
  // waiting in the host will not go. Only with on_air_log: false (nothing done) otherwise.
  bool Dropped(size_t dropped, KeyerClock::time_point now);

  std::optional<KeyerClock::time_point> Deadline() const;
  void Tick(KeyerClock::time_point now);

 private:
  void KnobSpeed(uint16_t wpm, KeyerClock::time_point now);
  void Tell(const TWinKeyerEcho::TDue& due);
  void Report(TKeyerReport report);
  void Log(std::string line);

  TSinks sinks_;
  TKeyerHands asked_;
  std::optional<TWinKeyerKnob> knob_;
  std::optional<TWinKeyerEcho> echo_;  // while either echo is on
};

}  // namespace tonebridge
