// A simulated WinKeyer USB on the master side of a pseudo-terminal. Point a serial port at
// SlavePath() (or at options.link_path): a background thread records every byte the host sends
// and answers like the keyer: the echo test 00 04 x with x, host open 00 02 with the firmware
// version byte, the pot query 07 with 10xxxxxx, the status request 15 with the status byte.
// It can stay silent, send status bytes right after each echo answer, or send bytes unasked.
// It keeps a slave descriptor of its own open, so the host may close and reopen the slave at
// will. The destructor stops the thread, closes the pty and removes its link.
//
// By default it is an ideal keyer: it takes every byte off the line at once and keys nothing.
// With `realistic` it behaves like the real one (see WinKeyerModel): bytes come off the line at
// 1200 baud 8N2, the rest waiting in the OS queue; commands fill a finite buffer that is keyed
// with Morse timing; status bytes go out on every change; text that does not fit is lost and
// counted. Unplug()/Plug() take the device away and bring a fresh one back on the same link.
// All members are safe to call from any thread; the thread sleeps in poll until the next event.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tools/winkeyer_sim/recorded_settings.h"
#include "tools/winkeyer_sim/sim_line.h"
#include "tools/winkeyer_sim/sim_turn.h"
#include "tools/winkeyer_sim/winkeyer_decoder.h"
#include "tools/winkeyer_sim/winkeyer_model.h"
#include "tools/winkeyer_sim/winkeyer_sim_options.h"

namespace tonebridge {

class WinKeyerSim {
 public:
  explicit WinKeyerSim(WinKeyerSimOptions options = {});
  ~WinKeyerSim();
  WinKeyerSim(const WinKeyerSim&) = delete;
  WinKeyerSim& operator=(const WinKeyerSim&) = delete;

  // False when the pty or the link could not be made at start; Error() then tells why.
  bool Ok() const { return ok_; }
  std::string Error() const;
  // The device path to hand to the host, e.g. "/dev/pts/7"; "" while unplugged.
  std::string SlavePath() const;
  // options.link_path.
  const std::string& LinkPath() const { return options_.link_path; }

  // Every byte the host has sent since start or the last Clear(), as taken off the line.
  std::vector<uint8_t> Received() const;
  void Clear();
  // True once at least `count` bytes have arrived; false after `timeout`.
  bool WaitForBytes(size_t count, std::chrono::milliseconds timeout) const;
  // True once `sequence` appears in Received(); false after `timeout`.
  bool WaitFor(const std::vector<uint8_t>& sequence, std::chrono::milliseconds timeout) const;
  // True once the keyer has taken in every byte the host has written so far and has sent its
  // answers to them; false after `timeout`. Tests wait on it where a real keyer's answer would
  // be there in time but a starved simulator thread might not be.
  bool WaitUntilAnswered(std::chrono::milliseconds timeout) const;
  // True while the keyer is in host mode (after 00 02, until 00 03).
  bool HostMode() const;

  // Changes the behaviour from the next command on.
  void SetSilent(bool silent);
  void SetVersion(std::optional<uint8_t> version);
  void SetStatusAfterEcho(std::vector<uint8_t> status);
  void SetPot(std::optional<uint8_t> pot);
  // The keyer stops answering (true) or comes back (false), at once: while it does not answer
  // it takes bytes off the line (Received() still grows) but decodes, answers and keys none of
  // them, and sends nothing, not even a status change; the character being keyed ends.
  void SetUnresponsive(bool unresponsive);
  bool Unresponsive() const;

  // The keyer's settings as the host's commands have left them (see WinKeyerSettings); the
  // stored ones after start, Plug() and the host close.
  WinKeyerSettings Settings() const;
  // The stored settings (speed: options.wpm).
  WinKeyerSettings StoredSettings() const;

  // Runs `action` once, on the simulator's thread, when the bytes the host sends from now on
  // end with `sequence`: after the keyer has read the sequence's last byte and before anything
  // it answers to that byte goes out (so an Unplug() there leaves it unanswered). The action
  // may call the device events below. Bytes read in the same turn after it have been read and
  // decoded already.
  void AtBytes(std::vector<uint8_t> sequence, std::function<void()> action);

  // Sends bytes to the host unasked, as a keyer reports status or pot changes. Bytes that the
  // slave side cannot take (no reader, queue full) are dropped, as on a real line.
  void Send(const std::vector<uint8_t>& bytes);
  // Sends `byte` every `interval` until called again with no byte (a babbling device).
  void SetBabble(std::optional<uint8_t> byte, std::chrono::milliseconds interval);

  // --- Device events (ideal and realistic keyer). These run on the simulator's thread and
  // return once done; called from one of the callbacks they take effect right after it. ---

  // The cable is pulled: the pty is hung up (a host descriptor sees POLLHUP, reads give 0,
  // writes EIO), the slave path disappears and the link is removed. Nothing if unplugged.
  void Unplug();
  // A fresh keyer on a new pty (host closed, buffer empty), its link made again at the same
  // path. True when plugged in (already or now); false with Error() set.
  bool Plug();
  bool Plugged() const;
  // The operator turns the speed pot: the pot query answers `pot` (0-63) from now on, and in
  // host mode 0x80 | pot goes to the host unasked.
  void MovePot(uint8_t pot);
  // The operator turns the speed knob to `wpm`, held within the range the host's pot set-up
  // 05 min range x gave (the stored range 0+0 without one): the pot reads wpm - min from now
  // on, in host mode a report 0x80 | (wpm - min) goes to the host when that changed, and the
  // realistic keyer's speed changes as options.knob says. Gives the knob's WPM.
  int TurnKnob(int wpm);
  // The line stops: nothing more is taken off it (Received() stops growing), so the host's
  // bytes pile up in the OS queue until its writes block or fail with EAGAIN. False resumes.
  void StallLine(bool stall);
  // The line stops the host's output at once, as a stopped terminal does: the host's writes take
  // no byte (EAGAIN, or a blocking one waits) and it is never told that it may write, however
  // little it has sent. Returns once the host's side reports no room. False starts the output
  // again. (The host's side gets flow control for it, with DC3 as the stop character, consumed
  // by its terminal; a host that configures its line again ends the stop.)
  bool StopHostOutput(bool stop);

  // --- The realistic keyer; without `realistic` these do nothing and report nothing. ---

  // The keyer stops keying (the character being keyed ends): the buffer only fills, so XOFF
  // stays on once set. False resumes keying.
  void HoldKeying(bool hold);
  // Paddle break-in: status with BREAKIN at once, buffer emptied and keying stopped; the status
  // without BREAKIN follows `paddle_time` later (real time, not scaled).
  void BreakIn(std::chrono::milliseconds paddle_time = std::chrono::milliseconds(0));
  // The operator sends `text` with the paddles from now, at the keyer's speed: a host text
  // being keyed is broken into for as long as it lasts, and with the mode register's paddle
  // echo on (0E, bit 6) each letter and word space goes to the host (see WinKeyerModel::Paddle).
  void Paddle(const std::string& text);

  // Everything keyed so far (kept across Unplug/Plug): characters as the host sent them, a
  // merged pair 0x1B x y as its two letters "xy", a space as " ". A character counts once its
  // last element ends; one cut off by clear buffer or break-in is not there. Speed and other
  // buffered commands leave no trace. E.g. "CQ TEST AR" for 'CQ TEST ' then 0x1B 'A' 'R'.
  std::string KeyedText() const;
  std::vector<WinKeyerKeyed> Keyed() const;
  // Bytes of buffered commands lost because the buffer was full, in all.
  size_t LostBytes() const;
  // Bytes now in the input buffer, and the most it has held.
  size_t BufferFill() const;
  size_t MaxBufferFill() const;
  // The current status byte (0xC0 | XOFF 0x01 | BREAKIN 0x02 | BUSY 0x04 | WAIT 0x10).
  uint8_t Status() const;
  // The current speed in WPM, within 5-99.
  int Wpm() const;
  // Bytes waiting in the OS queue of the line right now (as the pty's line discipline counts
  // them: it shows at most about 4 KB), and the most seen each time a byte was taken off.
  size_t LineQueued() const;
  size_t MaxLineQueued() const;

  // True once KeyedText() holds `count` characters (a merged pair counts two).
  bool WaitForKeyed(size_t count, std::chrono::milliseconds timeout) const;
  // True once KeyedText() contains `text`.
  bool WaitForKeyedText(const std::string& text, std::chrono::milliseconds timeout) const;
  // True once LostBytes() reaches `count`.
  bool WaitForLost(size_t count, std::chrono::milliseconds timeout) const;
  // True once (Status() & mask) == value, e.g. (kWinKeyerXoff, kWinKeyerXoff) for XOFF on.
  bool WaitForStatus(uint8_t mask, uint8_t value, std::chrono::milliseconds timeout) const;
  // True once the line is quiet (nothing queued, nothing in transit) and, for the realistic
  // keyer, the keyer idle (buffer empty, nothing keying, no break-in). Every byte whose write()
  // has returned on the host side counts, so this may follow the host's write directly.
  bool WaitForIdle(std::chrono::milliseconds timeout) const;

 private:
  using Task = std::function<void(SimTurn&)>;

  bool PlugLocked(SimTurn& turn);
  void UnplugLocked();
  // A keyer plugged in or pulled out knows nothing of the host any more: a fresh decoder, its
  // stored settings, nothing paused or deferred.
  void ForgetHostLocked();
  void RunOnThread(Task task);
  void Run();
  // Writes and reports what the turn did, then lets waiters see its state.
  void CloseTurn(SimTurn& turn, size_t tasks_run);
  template <typename Predicate>
  bool WaitUntil(std::chrono::milliseconds timeout, Predicate done) const;
  void TakeBytes(const uint8_t* data, size_t size, SimClock::time_point first,
                 SimClock::duration spacing, SimTurn& turn);
  std::vector<uint8_t> AnswerLocked(const WinKeyerEvent& event) const;
  // Nothing goes to the host: silent, or not answering.
  bool MuteLocked() const { return options_.silent || options_.unresponsive; }
  void ApplyHoldLocked(SimTurn& turn);
  // The knob's WPM: the pot set-up's minimum plus the pot's place, held within its range.
  int KnobWpmLocked() const;
  void Flush(SimTurn& turn);
  bool IdleLocked() const;
  void Wake();

  bool ok_ = false;
  int wake_fd_ = -1;  // eventfd: stop, a task, or babble settings changed
  SimClock::duration byte_time_{0};

  mutable std::mutex mutex_;  // guards everything below; taken before the line's own lock
  mutable std::condition_variable changed_;
  SimLine line_;  // plugged in and out on the thread only; written to from anywhere
  std::string error_;
  std::vector<uint8_t> received_;
  WinKeyerSimOptions options_;
  WinKeyerDecoder decoder_;
  WinKeyerModel model_;
  WinKeyerSettings stored_;
  WinKeyerSettings settings_;
  bool hold_keying_ = false;  // HoldKeying()
  struct Trigger {
    std::vector<uint8_t> sequence;
    std::vector<uint8_t> recent;  // the last bytes read, at most as many as the sequence
    std::function<void()> action;
  };
  std::vector<Trigger> triggers_;
  std::optional<uint8_t> babble_byte_;
  std::chrono::milliseconds babble_interval_{0};
  bool stop_ = false;
  bool stall_ = false;
  // From the thread's first change of a turn until its writes and callbacks are done; the
  // waits hold off meanwhile, so that whoever a wait wakes sees all that the turn did.
  bool turn_open_ = false;
  std::optional<SimClock::time_point> line_next_;  // while bytes are in transit on the line
  // options.host_close_pause: until when the keyer reads nothing after a host close, and the
  // bytes that were off the line already behind the host close, for the end of the pause.
  std::optional<SimClock::time_point> paused_until_;
  std::vector<uint8_t> deferred_;
  size_t max_line_queued_ = 0;
  std::vector<Task> tasks_;
  uint64_t tasks_posted_ = 0;
  uint64_t tasks_done_ = 0;

  std::thread thread_;
};

}  // namespace tonebridge
