// One keyer backend behind the facade TCWKeying: a WinKeyer on a serial line, or a cwdaemon over
// UDP. A backend owns its line (port or socket) for its whole life and knows only what each call
// hands it; the facade keeps the names, the fields and the rules of when each call is made.
// After the open a backend reports a failure (its line gone) through one channel, the report
// sink it was built with.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keyer/keyed_text.h"
#include "keyer/keyer_time.h"
#include "platform/status.h"

namespace tonebridge {

// Writes one trace line ("Speed: " "25") while the facade's DebugMode is on.
using TraceSink = std::function<void(std::string_view label, std::string_view value)>;

// Something a backend has to say after the open.
struct TKeyerReport {
  enum class Kind {
    kLineLost,  // the line failed (hang-up, read or write error): the backend has closed it
    kNotKeyed,  // text that was waiting was dropped (the operator broke in with the paddles)
    kRefused,   // a request was not carried out; `log_line` says which and why
    kSpeed,     // the keyer keys at `speed` now, set by its own hands (the knob)
    kLogLine,   // a line for the log: `log_line` (the knob's speed, what went on the air)
  };
  Kind kind = Kind::kLineLost;
  int error_code = 0;      // the OS error (5 "I/O error" for a hang-up) or the port's own code
  std::string error_text;  // its text
  size_t not_keyed = 0;    // characters that waited or were lost with the line
  uint16_t speed = 0;      // kSpeed
  std::string log_line;    // kRefused, kLogLine: one line for the log
};
using ReportSink = std::function<void(const TKeyerReport& report)>;

// What an open leaves for the facade's fields. The WinKeyer always sets an error (0 "OK" on
// success) and, on success, the firmware version; the cwdaemon sets neither.
struct TOpenOutcome {
  bool active = false;
  std::optional<int> error_code;
  std::string error_text;
  // One line on why the device is no keyer line (missing, not allowed, in use, not a
  // terminal); empty when there is nothing to add to the error.
  std::string error_cause;
  std::optional<std::string> version;
};

class TKeyerBackend {
 public:
  virtual ~TKeyerBackend() = default;

  // `device` is the serial device or the daemon's host, `port` the daemon's port text, `speed`
  // the stored speed that a successful open sends.
  virtual TOpenOutcome Open(const std::string& device, const std::string& port, uint16_t speed) = 0;
  virtual void Close() = 0;
  // Keys `text`; in-text speed steps start from `speed`, and a backend whose steps last writes
  // the stepped speed back.
  virtual void SendText(const std::string& text, uint16_t& speed) = 0;
  virtual void Stop() = 0;
  virtual void SetSpeed(uint16_t speed) = 0;

  // The passive side, for a front-end's event loop. Handle(): a descriptor to watch for
  // reading while open (-1: none); ReadNow(): read and act on what is there. Deadline(): when
  // Tick() wants to run (none while idle); Tick(): timed work, such as text waiting for the line.
  virtual int Handle() const { return -1; }
  virtual void ReadNow() {}
  virtual std::optional<KeyerClock::time_point> Deadline() const { return std::nullopt; }
  virtual void Tick() {}

  // Characters refused since the last call (text beyond what the backend can hold).
  virtual size_t TakeNotKeyed() { return 0; }

  // What only some keyers do: a backend that cannot does nothing (the defaults). The facade
  // calls these while open only, but for ForgetWhenKeyed.
  //
  // The text of one request is complete.
  virtual void EndMessage() {}
  // Takes back the last character not yet keyed.
  virtual void Backspace() {}
  // The speed pot's range in WPM.
  virtual void SetPotRange(uint16_t /*min_speed*/, uint16_t /*max_speed*/) {}
  // The cwdaemon dialect carried out on the keyer: text in cwdaemon's characters, its speed
  // steps starting from `speed`; a keyer command in turn with the text; one at once.
  virtual void SendCwdaemonText(const std::string& /*text*/, uint16_t /*speed*/) {}
  virtual void QueueKeyerCommand(const std::vector<uint8_t>& /*bytes*/) {}
  virtual void SendKeyerCommand(const std::vector<uint8_t>& /*bytes*/) {}
  // The keyer's own timed key-down, in turn with the text; KeyUp lets it up at once.
  virtual void Tune(uint8_t /*seconds*/) {}
  virtual void KeyUp() {}
  // `keyed` once the keyer has finished its text; a backend that cannot tell drops it.
  virtual void WhenKeyed(std::function<void()> /*keyed*/) {}
  virtual void ForgetWhenKeyed() {}
  virtual bool WatchingKeyed() const { return false; }
  // The backend hands the cwdaemon dialect's messages on as they came (Forward) instead of
  // having them carried out here.
  virtual bool Forwards() const { return false; }
  // `message` (not empty) on to the daemon as one datagram; `characters`, what it would key,
  // count as not keyed when it cannot go.
  virtual TStatus Forward(const std::string& /*message*/, size_t /*characters*/) { return {}; }
};

}  // namespace tonebridge
