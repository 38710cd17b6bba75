// The open of a WinKeyer: the start-up exchange on the serial line (synchronising bytes, echo
// test, host open, firmware version, speed), the keyer's own settings and hands, and the
// host-mode recovery of a keyer that a host left in host mode. A successful open is noted in
// the host-session marks, and the note cleared at the close or when the line goes with its
// device.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "keyer/host_session_marks.h"
#include "keyer/keyer_backend.h"
#include "keyer/winkeyer_commands.h"
#include "keyer/winkeyer_hands.h"
#include "keyer/winkeyer_line.h"

namespace tonebridge {

// The error of an open whose keyer did not answer the echo test.
inline constexpr int kInitFailed = 1000;

class TWinKeyerStartUp {
 public:
  // `line` must outlive this object.
  TWinKeyerStartUp(TWinKeyerLine& line, TraceSink trace) : line_(line), trace_(std::move(trace)) {}

  // Where the open notes that the keyer is in host mode (none by default).
  void SetHostSessionMarks(THostSessionMarks marks) { marks_ = std::move(marks); }
  // The keyer's own settings, sent by every successful open after its speed, in order.
  void SetSettings(std::vector<TWinKeyerCommand> commands) { settings_ = std::move(commands); }
  // The keyer's hands that every open sets up.
  void SetHands(const TKeyerHands& hands) { hands_wanted_ = hands; }

  // The exchange on `device` (see TWinKeyerBackend::Open), the hands set up in `hands`. Active
  // when the keyer answered the echo test and took its set-up; the session is the caller's to
  // begin then.
  TOpenOutcome Open(const std::string& device, uint16_t speed, TWinKeyerHands& hands);
  // The keyer is no longer in host mode by this host (closed, or gone with its device).
  void ClearHostSessionMark();

 private:
  // The synchronising bytes (three of `sync`) and the echo test; `reply` is the last answer,
  // 0 when none came. The line's failure, if it failed.
  TStatus EchoExchange(uint8_t sync, uint8_t& reply);
  // Goes on reading answers into `reply` until it is the echo or `until` has passed.
  TStatus AwaitLateEcho(uint8_t& reply, KeyerClock::time_point until);
  // Brings a keyer that may be in host mode back to a known state; the line's failure, if any.
  TStatus RecoverHostMode();
  // Writes the settings' commands, byte by byte; stops at a write that fails.
  TStatus SendSettings();
  // The keyer's hands as asked for: the knob's set-up when there is a knob; `speed` is the
  // open's speed.
  TStatus SetUpHands(uint16_t speed, TWinKeyerHands& hands);

  TWinKeyerLine& line_;
  TraceSink trace_;
  THostSessionMarks marks_;
  std::string marked_device_;  // the device whose mark this backend set
  std::vector<TWinKeyerCommand> settings_;
  TKeyerHands hands_wanted_;
};

}  // namespace tonebridge
