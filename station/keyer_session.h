// The keyer's life as both front-ends see it: opened by the user or at start, lost when its
// line fails, and opened again by itself when its device comes back. It writes the log lines of
// each step and tells the front-end of the changes it makes by itself. Passive: the front-end
// watches KeyerHandle() and WatchHandle() for reading and runs Tick() at Deadline(); nothing
// wakes while nothing waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "keyer/uCWKeying.h"
#include "platform/device_watch.h"
#include "server/interpreter.h"

namespace tonebridge {

class TKeyerSession {
 public:
  enum class TState {
    kOffline,  // not opened, or closed by the user
    kFailed,   // the last open failed
    kOnline,   // open
    kAway,     // the keyer vanished, or was not there at start: waiting for it to come
  };

  // `keyer` must outlive the session. Log lines go to `log`.
  TKeyerSession(TCWKeying& keyer, LogSink log);
  ~TKeyerSession();
  TKeyerSession(const TKeyerSession&) = delete;
  TKeyerSession& operator=(const TKeyerSession&) = delete;

  // A change the session made by itself (the keyer lost, or opened again).
  std::function<void(TState)> OnStateChanged;
  // The speed for an automatic reopen; it must not raise. Without one: the speed given to
  // OpenOrWait for a keyer that was never open, else the keyer's own last speed.
  std::function<uint16_t()> ReopenSpeed;

  // Opens the keyer on `device` as the Open keyer button does, ending any wait for it. On
  // success sets the speed that `speed` gives, logs "Keyer is online" and "Firmware version: "
  // and gives true. An error that `speed` raises reaches the caller with the keyer open and the
  // state as it was. On failure logs "Keyer is NOT online" and the error line, gives false.
  bool Open(const std::string& device, const std::function<uint16_t()>& speed);
  // Open, and when it fails wait for the device and open it when it comes (a program that
  // starts before its keyer is plugged in).
  bool OpenOrWait(const std::string& device, uint16_t speed);
  // Closed by the user: closes the keyer, ends any wait, logs "Keyer is offline".
  void Close();

  TState State() const { return state_; }

  int KeyerHandle() const { return keyer_.Handle(); }
  void KeyerReadable() { keyer_.ReadNow(); }
  int WatchHandle() const { return watch_.Handle(); }
  void WatchReadable();
  std::optional<KeyerClock::time_point> Deadline() const;
  void Tick();

 private:
  bool OpenOnce(const std::function<uint16_t()>& speed);
  void Lost(const TKeyerReport& report);
  void Wait();
  void Attempt();
  void SetState(TState state, bool tell);

  TCWKeying& keyer_;
  LogSink log_;
  TState state_ = TState::kOffline;
  std::string device_;
  TDeviceWatch watch_;
  int attempts_left_ = 0;
  std::optional<uint16_t> start_speed_;  // OpenOrWait's speed, until the keyer opens
  std::optional<KeyerClock::time_point> next_attempt_;
};

// The log line of an open that failed, and of a line that failed: "Error: (5) I/O error".
std::string ErrorLine(int code, const std::string& text);

}  // namespace tonebridge
