// TCWKeying: the one object through which the program drives a Morse keyer. KeyType picks the
// backend (a WinKeyer on a serial device, or a cwdaemon over UDP) and is read afresh at every
// call; both backends are built with the facade and live as long as it does. It reports nothing
// itself: the owner reads Active, ErrorCode and ErrorDesc after Open, and hears through OnReport
// of a line that failed after the open. While no backend is open it ignores SendText,
// StopSending, DelLastChar and Close; SetSpeed always stores Speed. Errors raised inside a
// backend (a Port that is not a number) reach the caller unchanged.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "keyer/cwdaemon_backend.h"
#include "keyer/keyer_backend.h"
#include "keyer/winkeyer_backend.h"
#include "platform/serial_line.h"
#include "platform/udp_socket.h"

namespace tonebridge {

enum TKeyType : int32_t { ktCWdaemon = 0, ktWinKeyer = 1 };
enum TKeyStatus : int32_t { ksReady = 0, ksBusy = 1 };

class TCWKeying {
  // The backends come first: Serial and UDP below name their port and socket.
  TWinKeyerBackend winkeyer_;
  TCWdaemonBackend cwdaemon_;

 public:
  // The WinKeyer on a real serial port, with real time, noting its host sessions in the user's
  // marker files (keyer/host_session_file.h).
  TCWKeying();
  // The WinKeyer on `serial` (a recording fake in tests), with `time`; no host-session notes
  // unless SetHostSessionMarks() gives some.
  TCWKeying(std::unique_ptr<TSerialLine> serial, TKeyerTime time);
  virtual ~TCWKeying();  // closes an open backend first
  TCWKeying(const TCWKeying&) = delete;
  TCWKeying& operator=(const TCWKeying&) = delete;

  TSerialLine& Serial;  // the WinKeyer's serial line
  TUdpSocket& UDP;      // the socket to a cwdaemon
  bool Active = false;
  TKeyType KeyType = ktWinKeyer;
  std::string Port;  // cwdaemon UDP port, decimal text
  uint16_t ErrorCode = 0;
  std::string ErrorDesc;
  // Beside ErrorCode and ErrorDesc after an open that failed: one line on why the device is no
  // keyer line ("/dev/ttyUSB0: no such device"); empty when there is nothing to add.
  std::string ErrorCause;
  uint16_t Speed = 0;  // words per minute
  std::string Device;  // serial device path, or the cwdaemon's host
  bool DebugMode = false;
  uint16_t MinSpeed = 5;
  uint16_t MaxSpeed = 60;
  std::string Version;  // WinKeyer firmware version, decimal text
  // The WinKeyer's own settings, sent by every successful WinKeyer open after its speed.
  std::vector<TWinKeyerCommand> KeyerSettings;
  // The keyer's hands (knob, echoes) that every successful WinKeyer open sets up; a knob turn
  // then sets Speed (reported as kSpeed).
  TKeyerHands KeyerHands;

  // A backend's line failed after the open: the backend has closed it and Active is false.
  // Until the next Open, the characters of every SendText count as not keyed.
  std::function<void(const TKeyerReport&)> OnReport;

  // Closes an open backend, then opens the selected one; the outcome is Active.
  void Open();
  void Close();
  void SetSpeed(uint16_t speed);
  void SendText(const std::string& text);
  // With the cwdaemon backend: `message` (not empty) goes to the daemon as it is, one datagram.
  // `characters`, what it would key, count as not keyed when it cannot go, or when the daemon is
  // wanted but not open (MarkAway). Nothing happens while closed otherwise, or with the WinKeyer.
  TStatus Forward(const std::string& message, size_t characters);
  void StopSending();
  uint16_t GetSpeed() const { return Speed; }
  TKeyStatus GetStatus() const { return ksBusy; }
  void DelLastChar();
  // The text of one request is complete: with the WinKeyer's record of what went on the air,
  // its "On air: ..." line is by request. Nothing otherwise.
  void EndOfMessage();
  void SetPotRange(uint16_t min_speed, uint16_t max_speed);

  // The cwdaemon dialect, on a WinKeyer only: nothing happens while closed or with the cwdaemon
  // backend. Text in cwdaemon's characters as one unit, its speed steps starting from Speed and
  // lasting for this text only (Speed stays); a buffered keyer command, in turn with the text
  // (18 n PTT); an immediate keyer command.
  void SendCwdaemonText(const std::string& text);
  void QueueKeyerCommand(const std::vector<uint8_t>& bytes);
  void SendKeyerCommand(const std::vector<uint8_t>& bytes);
  // `keyed` once the keyer has finished the text it is keying now, or else the next text (see
  // TWinKeyerBackend::WhenKeyed); replaces a watch set before. On an open WinKeyer only: else
  // it is dropped. StopSending, Close and a lost line drop it uncalled.
  void WhenKeyed(std::function<void()> keyed);
  void ForgetWhenKeyed();
  bool WatchingKeyed() const;

  // With the cwdaemon backend: every datagram that comes back to its socket (a cwdaemon's
  // reply), while set. Unset, nothing is read from that socket.
  void SetDaemonReplies(std::function<void(const std::string&)> on_reply) {
    cwdaemon_.SetReplies(std::move(on_reply));
  }

  // A tune: the WinKeyer's own key-down for `seconds` (1..99), in turn with the text; the key
  // stays down at most that long. KeyUp lets it up at once; StopSending and Close do as well.
  void Tune(uint8_t seconds);
  void KeyUp();

  // Where the WinKeyer's open notes that the keyer is in host mode (see host_session_marks.h).
  void SetHostSessionMarks(THostSessionMarks marks) {
    winkeyer_.SetHostSessionMarks(std::move(marks));
  }

  // Asks the WinKeyer for its speed pot: MinSpeed plus the pot's reading. The program does not
  // call it; it stays for owners that show the pot.
  uint16_t WinKeyerGetPotSpeed();

  // The open backend's passive side, for the owner's event loop: the descriptor to watch for
  // reading (-1 when there is none or nothing is open), the call when it is readable, when
  // Tick wants to run (none while idle) and the timed work itself.
  int Handle() const;
  void ReadNow();
  std::optional<KeyerClock::time_point> Deadline() const;
  void Tick();

  // The characters handed to SendText since the last call that never reached the keyer: refused
  // by the backend, or sent while the line was lost. Text given to a keyer the user closed does
  // not count.
  size_t TakeNotKeyed();
  // The keyer is wanted but not there (its line failed, or it was not plugged in at start):
  // until the next Open, the characters of every SendText count as not keyed. MarkAway(false):
  // no longer wanted (closed by the user), text has no effect again.
  void MarkAway(bool away = true) { lost_ = away; }

 private:
  TKeyerBackend& Backend();
  const TKeyerBackend& Backend() const;
  void Trace(std::string_view label, std::string_view value) const;
  void Report(const TKeyerReport& report);

  bool lost_ = false;  // the line failed after the open; cleared by Open
  size_t not_keyed_ = 0;
};

}  // namespace tonebridge
