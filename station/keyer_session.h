// The keyer's life as both front-ends see it: opened by the user or at start, lost when its
// line fails, and opened again by itself while it is wanted. It writes the log lines of each
// step and tells the front-end of the changes it makes by itself. Passive: the front-end
// watches KeyerHandle() and WatchHandle() for reading and runs Tick() at Deadline(); nothing
// wakes while nothing waits.
//
// "Keyer is online" is said only for an open that completed on a line that is still there: a
// line lost during an open is a failed open. While the keyer is wanted and away (lost, or not
// opened at a start that waits for it) the device path is watched, a device that is there is
// tried at once, and tried again after 1, 2 and 5 s and then every 30 s while its failure is
// one that a keyer recovers from (a hang-up, an I/O error, a busy device, an echo test that
// fails on a device where a keyer was online); any other failure of a present device is tried
// a few times only, and then again when the device node changes. The device node changing
// (created, renamed into place, its attributes set) is always tried at once. A failed attempt
// is logged when its cause differs from the last one logged. Every message's characters that
// are not keyed meanwhile are counted. The user's Open, Close and the end of the session end
// all of it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "keyer/uCWKeying.h"
#include "keyer/winkeyer_settings.h"
#include "platform/device_watch.h"
#include "server/interpreter.h"

namespace tonebridge {

class TKeyerSession {
 public:
  enum class TState {
    kOffline,  // not opened, or closed by the user
    kFailed,   // the user's last open failed
    kOnline,   // open
    kAway,     // wanted but not there (lost, or not there at start): tried again by itself
  };

  // The gaps between the attempts on a device that is there; the last one repeats.
  static constexpr std::chrono::seconds kRetryGaps[] = {
      std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(5),
      std::chrono::seconds(30)};
  // Attempts on a present device whose failure is not one a keyer recovers from, before the
  // session waits for its node to change.
  static constexpr int kFewAttempts = 4;

  using Clock = std::function<KeyerClock::time_point()>;

  // `keyer` must outlive the session. Log lines go to `log`. `now` is the clock of the attempts
  // (the keyer's own clock, so that Deadline() is one time line).
  TKeyerSession(TCWKeying& keyer, LogSink log, Clock now = KeyerClock::now);
  ~TKeyerSession();
  TKeyerSession(const TKeyerSession&) = delete;
  TKeyerSession& operator=(const TKeyerSession&) = delete;

  // A change the session made by itself (the keyer lost, or opened again).
  std::function<void(TState)> OnStateChanged;
  // The speed for an automatic reopen; it must not raise. Without one: the speed given to
  // OpenOrWait for a keyer that was never open, else the keyer's own last speed.
  std::function<uint16_t()> ReopenSpeed;
  // The keyer's own settings, read afresh before every open (the user's and the automatic
  // ones); it must not raise. Its log lines are logged and its commands go to the keyer, which
  // sends them once open. Without one the keyer keeps the settings it has.
  std::function<TKeyerSettings()> ReadKeyerSettings;

  // Opens the keyer on `device` as the Open keyer button does, ending any wait for it. On
  // success sets the speed that `speed` gives, logs "Keyer is online" and "Firmware version: "
  // and gives true. An error that `speed` raises reaches the caller with the keyer open and the
  // state as it was. On failure logs "Keyer is NOT online", the error line and, when the keyer
  // names one, the line with the cause ("/dev/ttyUSB0: no such device"); gives false.
  bool Open(const std::string& device, const std::function<uint16_t()>& speed);
  // Open, and when it fails keep the keyer wanted: wait for the device, and try it again as
  // the retry rules say (a program that starts before its keyer is there or ready).
  bool OpenOrWait(const std::string& device, uint16_t speed);
  // Closed by the user: closes the keyer, ends any wait, logs "Keyer is offline".
  void Close();

  TState State() const { return state_; }

  int KeyerHandle() const { return keyer_.Handle(); }
  void KeyerReadable() { keyer_.ReadNow(); }
  int WatchHandle() const { return watch_.Handle(); }
  void WatchReadable();
  // The session's timed work together with the keyer's, for a loop that drives the session.
  std::optional<KeyerClock::time_point> Deadline() const;
  void Tick();
  // The session's own timed work alone, the next attempt to reopen, for a loop that lists the
  // keyer's timed work beside it (the station's).
  std::optional<KeyerClock::time_point> AttemptDeadline() const { return next_attempt_; }
  void AttemptTick();

 private:
  struct TCause {
    int code = 0;
    std::string text;
    std::string detail;  // the line that says why, when the open found one ("... no such device")
    bool operator==(const TCause&) const = default;
  };
  // How the session waits while the keyer is away.
  enum class TWaiting {
    kNone,
    kForNode,   // the device is not there: its node appearing is the next attempt
    kRetrying,  // the device is there: timed attempts
    kGivenUp,   // tried a few times: the node changing is the next attempt
  };

  // One open with the log lines of its success; the cause of its failure otherwise (nothing
  // logged). A line lost while the open completes is a failure with the loss's cause.
  std::optional<TCause> OpenOnce(const std::function<uint16_t()>& speed);
  void OnReport(const TKeyerReport& report);
  void Lost(const TKeyerReport& report);
  // The keyer was lost: watch its path, and try a device that is there at once.
  void Away();
  void Attempt();
  // After a failed attempt on a device that is there: the next one, or none until its node
  // changes; the failure logged when its cause is new (`logged`: the caller has logged it).
  void AfterFailure(const TCause& cause, bool logged);
  void SetWaiting(TWaiting waiting, std::optional<std::chrono::seconds> gap = std::nullopt);
  bool Recoverable(const TCause& cause) const;
  void EndWaiting();
  void SetState(TState state, bool tell);

  TCWKeying& keyer_;
  LogSink log_;
  Clock now_;
  TState state_ = TState::kOffline;
  std::string device_;
  TDeviceWatch watch_;
  std::optional<uint16_t> start_speed_;  // OpenOrWait's speed, until the keyer opens
  std::optional<KeyerClock::time_point> next_attempt_;
  TWaiting waiting_ = TWaiting::kNone;
  size_t gap_index_ = 0;     // the next gap of kRetryGaps
  int attempts_ = 0;         // since the device came, or since the node last changed
  bool was_online_ = false;  // a keyer answered on this device since the user's last step
  std::optional<TCause> logged_cause_;  // the failure logged last while away
  bool opening_ = false;                // inside OpenOnce: a lost line fails the open
  std::optional<TKeyerReport> lost_while_opening_;
};

// The log line of an open that failed, and of a line that failed: "Error: (5) I/O error".
std::string ErrorLine(int code, const std::string& text);

}  // namespace tonebridge
