// The WinKeyer backend: a WinKeyer USB on a serial line, which it owns. Opening runs the
// start-up exchange (synchronising bytes, echo test, host open, firmware version, speed).
// Text goes out upper-cased with '+'/'-' as buffered speed steps and eleven punctuation marks
// as merged letter pairs, every byte in a write call of its own.
//
// After the open the keyer talks back, and the backend listens (Handle, ReadNow): while the
// keyer says XOFF its input buffer is nearly full, and text waits here, in order, instead of
// being lost in the keyer. Text also waits for the line itself: at most one byte is in flight,
// the next one goes when the previous one has had its line time (11 bits at 1200 baud), so
// nothing sits in the OS queue where no abort could reach it. Immediate commands (speed, clear
// buffer, host close, status request) never wait behind text.
//
// After a speed command 02 n the keyer is given 50 ms to take it in: nothing else is written
// for that long. The pause is a deadline for the front-end's loop, not a wait: text waits, and
// further speed commands collapse into the last one, which goes before the text when the pause
// ends (so the speed the facade stores is the speed the keyer gets, and any number of quick
// speed commands holds text up by one pause at most); an abort or a host close goes at once. An
// abort also drops the text waiting here.
//
// What the keyer would key without this host is bounded: the tunes it holds add up to
// TKeyDownBudget::kLimit at most (a tune past it is refused and reported), and a PTT that text
// raised is let go by an abort and by the close.
//
// A line that fails after the open (hang-up, read or write error) is closed and reported
// through the report sink.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "keyer/byte_time.h"
#include "keyer/host_session_marks.h"
#include "keyer/key_down_budget.h"
#include "keyer/keyer_backend.h"
#include "keyer/winkeyer_dialect.h"
#include "keyer/winkeyer_hands.h"
#include "keyer/winkeyer_settings.h"
#include "platform/serial_line.h"

namespace tonebridge {

class TWinKeyerBackend final : public TKeyerBackend {
 public:
  // One byte's time on the line: a start bit, 8 data bits and 2 stop bits at 1200 baud.
  static constexpr std::chrono::microseconds kByteTime = kLineByteTime;
  // Text that may wait here; the rest of a message past it is refused and counted.
  static constexpr size_t kMaxWaiting = 64 * 1024;
  // XOFF for this long with text waiting: ask for the status (a status byte can be lost) ...
  static constexpr std::chrono::seconds kXoffQuery{2};
  // ... and again this often until it clears.
  static constexpr std::chrono::seconds kXoffQueryRepeat{1};
  // Text in flight and nothing heard from the keyer for this long: it is asked for its status ...
  static constexpr std::chrono::seconds kSilenceQuery{2};
  // ... and a keyer that sends no byte within this much more is not answering: the line is
  // handled as lost, with this error.
  static constexpr std::chrono::seconds kAnswerLimit{1};
  static constexpr int kNotAnswering = 1001;
  static constexpr char kNotAnsweringText[] = "WinKeyer not answering";
  // After a speed command nothing else goes to the keyer for this long.
  static constexpr std::chrono::milliseconds kSpeedPause{50};

  TWinKeyerBackend(std::unique_ptr<TSerialLine> line, TraceSink trace, ReportSink report,
                   TKeyerTime time);

  // The start-up exchange on `device`; `port` is not used. Active when the keyer answered the
  // echo test. A port that a failed echo test left connected is used again for the same device.
  // A hang-up or a read or write error during the exchange fails it with that error.
  // A keyer that may still be in host mode (the marks say the last host did not end with the
  // host close, or the echo test failed) is first brought back: 13 13 13 (no-ops that complete
  // a command still waiting for parameter bytes), the clear buffer 0A (a host that died during
  // a macro left text there), the key-up 0B 00 (one that died during a tune may have left the
  // key down), the host close 00 03 (the keyer's stored settings again), a pause, and the
  // exchange once more with 13 13 13 as its sync, whose echo may come up to 500 ms after the
  // host close (a keyer slow to come back from it).
  TOpenOutcome Open(const std::string& device, const std::string& port, uint16_t speed) override;
  // Where the open notes that the keyer is in host mode (none by default).
  void SetHostSessionMarks(THostSessionMarks marks) { marks_ = std::move(marks); }
  // Host close at once (waiting text is dropped and reported), the output drained, the port
  // closed. After a tune (see Tune) the key-up 0B 00 goes first, and after a PTT raised by
  // text (18 01) the PTT off 18 00.
  void Close() override;
  // '+' and '-' change `speed` for good (16-bit arithmetic wraps). The bytes go out paced,
  // after any text still waiting; the first byte on a quiet line goes at once.
  void SendText(const std::string& text, uint16_t& speed) override;
  // Clear buffer, at once: the keyer stops sending; text waiting here is dropped. After a tune
  // (see Tune) the key-up 0B 00 follows, and after a PTT raised by text the PTT off 18 00.
  void Stop() override;
  // Acts on the port whether or not it is connected; does not wait for text. While open, the
  // pause after it is kept by the loop (see above), and a speed command given within the pause
  // of another waits for it; while not open, it drains, writes and pauses in the call.
  void SetSpeed(uint16_t speed) override;
  // The keyer's own settings, sent by every successful open after its speed, in order, each
  // command traced; kept until replaced.
  void SetSettings(std::vector<TWinKeyerCommand> commands) { settings_ = std::move(commands); }
  // The keyer's hands that every open sets up (see winkeyer_hands.h); none by default. With a
  // knob the open ends, after the settings, with its set-up 05 min range FF, 02 00 (the knob
  // reports again), 07 (where it stands) and the speed 02 n once more.
  void SetHands(const TKeyerHands& hands) { hands_wanted_ = hands; }
  // The text of one request is complete (the record of what went on the air is by request).
  void EndMessage();
  // These three are used by no path of the program's own: they wait out the pause of a speed
  // command in the call.
  void Backspace();
  void SetupPot(uint16_t min_speed, uint16_t max_speed);
  // `min_speed` plus the speed pot's reading (the low six bits of its 10xxxxxx answer).
  uint16_t GetPotSpeed(uint16_t min_speed);
  // The cwdaemon dialect: `units` queued after any text still waiting, paced like text; and
  // one immediate command, written at once (after the rest of a unit already begun), or once
  // the pause after a speed command is over. Both do nothing while not open; units refused
  // count as not keyed.
  void SendUnits(const std::vector<TWinKeyerUnit>& units);
  void SendCommand(const std::vector<uint8_t>& bytes);
  // A tune: the keyer's own key-down for `seconds` (19 n), queued like text, so that it follows
  // the text before it and the text after it waits for it; the keyer ends it by itself even
  // when this host is gone. From then on the key may be down until KeyUp, Stop or Close lets it
  // up (a line that is lost cannot be written: the keyer's own time ends the key-down then).
  // A tune whose turn comes while the keyer holds tunes that would make it key more than
  // TKeyDownBudget::kLimit is dropped, and a kRefused report says so.
  void Tune(uint8_t seconds);
  // After a tune: the key-up 0B 00 at once (after the rest of a unit already begun); nothing
  // otherwise. A tune still waiting behind text keys in its turn: only Stop drops it.
  void KeyUp();

  // Calls `keyed` once, as soon as the keyer has finished the text it was given (the text
  // still being keyed now, or else the next text): nothing of it waits here, and after its last
  // byte went the keyer reported not busy, having reported busy (or having answered a status
  // request 15 with not busy). A keyer that reports nothing is asked kDoneQuery after the last
  // byte, and every kSilenceQuery while it says busy. A later call replaces the watch; an abort,
  // a break-in, a close or a lost line drops it uncalled. Nothing happens while not open.
  void WhenKeyed(std::function<void()> keyed);
  void ForgetWhenKeyed() { when_keyed_ = nullptr; }
  bool WatchingKeyed() const { return static_cast<bool>(when_keyed_); }
  // A keyer that said nothing of the text's end this long after its last byte is asked.
  static constexpr std::chrono::milliseconds kDoneQuery{100};

  int Handle() const override;
  void ReadNow() override;
  std::optional<KeyerClock::time_point> Deadline() const override;
  void Tick() override;
  size_t TakeNotKeyed() override;

  TSerialLine& Line() { return *line_; }
  // What the keyer said last: XOFF, and how many bytes wait here.
  bool Xoff() const { return xoff_; }
  size_t Waiting() const { return waiting_.size(); }
  // Speed commands waiting for the pause of the one before.
  size_t SpeedsWaiting() const { return speeds_waiting_.size(); }

 private:
  // One byte of text waiting. A unit (a character, a merge 1B x y, a speed step 1C n) is never
  // split on the wire by a command: the keyer would read the command as the unit's parameter.
  struct TPending {
    uint8_t byte;
    bool starts_unit;
    bool character;  // the unit is a keyed character (not a speed step)
  };

  // When the line is free again after a byte written at `now`, the line having been free (or
  // due to be) at `free_at`.
  static KeyerClock::time_point NextLineFree(KeyerClock::time_point free_at,
                                             KeyerClock::time_point now);
  // Writes one byte now; the line's status. A byte written moves the line's schedule on; a
  // failure is only returned.
  TStatus Put(uint8_t byte);
  // Put for each of `bytes`, up to the first that fails.
  TStatus PutBytes(std::initializer_list<uint8_t> bytes);
  // Put; false when the line failed (then reported while open).
  bool Write(uint8_t byte);
  // Writes the first waiting byte of text and takes it off the queue.
  bool WriteWaiting();
  // Drops the tune at the head of the queue, and reports it, when the keyer may not take it.
  bool RefuseTuneOverBudget();
  void Enqueue(std::initializer_list<TPending> bytes);
  // Within the pause after a speed command.
  bool Held() const;
  // 02 n now (after the rest of a begun unit and the byte in flight); the pause begins.
  void WriteSpeed(uint16_t speed);
  // The next waiting speed command, once the pause of the one before is over. True when one was
  // written (a new pause has begun).
  bool SendWaitingSpeed();
  bool WriteCommand(const std::vector<uint8_t>& bytes);
  // The immediate commands that waited for a speed command's pause; false when the line failed.
  bool SendWaitingCommands();
  // Lets the pauses of the speed commands given so far pass, in the call.
  void WaitOutSpeedPauses();
  void Pump();
  // Writes the rest of a unit whose first byte is out, at once: before a command, nothing of
  // a unit may still be waiting.
  bool FinishUnit();
  void TakeStatus(uint8_t byte);
  // A byte came from the keyer: it is alive.
  void Heard();
  // Text is in flight: waiting here for the line (not held by XOFF).
  bool InFlight() const;
  // XOFF no longer holds (the keyer's buffer is empty), and no check of a stale one is pending.
  void ForgetXoff();
  // The next unit waits for XOFF to clear.
  bool HeldByXoff() const;
  // Drops the waiting units (not the rest of one already started); gives their characters.
  size_t DropWaiting();
  // The same for a drop nobody asked for: its characters are reported as not keyed.
  void DropWaitingAndTell();
  void Fail(int code, const std::string& text);
  // The speed command while no keyer session runs (the open's own, or one on a port left by a
  // failed echo test): the drain, 02 n and its pause, in the call.
  TStatus WriteSpeedNow(uint16_t speed);
  // Writes the settings' commands, byte by byte; stops at a write that fails.
  TStatus SendSettings();
  // The keyer's hands as asked for, at the open: the knob's set-up when there is a knob;
  // `speed` is the open's speed.
  TStatus SetUpHands(uint16_t speed);
  // The unit at the front of the queue, a character, has been written: its bytes to the hands.
  void CharacterSent();
  // The synchronising bytes (three of `sync`) and the echo test; `reply` is the last answer,
  // 0 when none came. The line's failure, if it failed.
  TStatus EchoExchange(uint8_t sync, uint8_t& reply);
  // Goes on reading answers into `reply` until it is the echo or `until` has passed.
  TStatus AwaitLateEcho(uint8_t& reply, KeyerClock::time_point until);
  // Brings a keyer that may be in host mode back to a known state; the line's failure, if any.
  TStatus RecoverHostMode();
  void ClearHostSessionMark();
  // The end of the text: a byte of it was written; a status byte came; the watch is due.
  void TextWritten();
  void TakeDoneStatus(bool busy);
  void TextDone();
  // No text is left to wait for (an abort, a break-in, a close, a lost line): the watch goes.
  void ForgetText();
  // When the keyer is to be asked whether the text is done; none while no watch waits.
  std::optional<KeyerClock::time_point> DoneQueryDue() const;
  void AskDone();

  std::unique_ptr<TSerialLine> line_;
  TraceSink trace_;
  ReportSink report_;
  TKeyerTime time_;

  bool open_ = false;          // host mode, from a successful open until close or failure
  bool sending_text_ = false;  // inside SendText: text lost now is counted with the message
  std::deque<TPending> waiting_;
  KeyerClock::time_point line_free_at_{};  // the last byte written has had its line time
  KeyerClock::time_point held_until_{};    // the pause after the last speed command ends
  std::deque<uint16_t> speeds_waiting_;
  std::deque<std::vector<uint8_t>> commands_waiting_;  // immediate commands behind a speed's pause
  bool xoff_ = false;
  // A buffered speed step 1C n has gone to the keyer since the last clear buffer, open or
  // cancel 1E: it may still be in effect there, and would outlast a speed command 02 n.
  bool step_in_keyer_ = false;
  // A keyer that stops answering: silence counts from quiet_from_ (the last byte heard, or the
  // text that went out to a quiet keyer); probe_at_ is when it was asked.
  KeyerClock::time_point quiet_from_{};
  std::optional<KeyerClock::time_point> probe_at_;
  // The last clear buffer 0A: status bytes read up to two byte times after it were on their way
  // before it, and their XOFF is the emptied buffer's.
  std::optional<KeyerClock::time_point> abort_at_;
  // An XOFF while the keyer is not busy may be stale (a firmware that keeps reporting it after
  // its buffer emptied): ask for the status (wanted), and if the first status at least two byte
  // times after the request (made at stale_query_at_) says the same, send the next unit anyway.
  bool stale_query_wanted_ = false;
  std::optional<KeyerClock::time_point> stale_query_at_;
  bool send_unit_past_xoff_ = false;
  KeyerClock::time_point next_status_query_{};
  size_t not_keyed_ = 0;
  THostSessionMarks marks_;
  std::string marked_device_;  // the device whose mark this backend set
  std::vector<TWinKeyerCommand> settings_;
  TKeyerHands hands_wanted_;
  TWinKeyerHands hands_;
  // The end of the text written so far. A status byte read less than two byte times after the
  // last byte was written may have left the keyer before that byte arrived: not-busy there
  // tells nothing of the text.
  std::function<void()> when_keyed_;
  bool text_done_ = true;           // the keyer has finished all text written to it
  bool keyer_busy_ = false;         // the busy bit of the last status byte
  bool busy_since_ = false;         // busy since the last byte was written (or busy when it went)
  bool heard_since_ = false;        // busy since the last byte, or any status after it arrived
  bool done_query_wanted_ = false;  // not busy, without having been busy: to be asked
  KeyerClock::time_point text_written_at_{};
  KeyerClock::time_point status_at_{};  // the last status byte counted by heard_since_
  std::optional<KeyerClock::time_point> done_query_at_;
  // A tune has been handed over since the last clear buffer or open: the key may be down now,
  // or go down once the text before it is keyed.
  bool tuned_ = false;
  TKeyDownBudget key_down_;  // the tunes in the keyer
  // A PTT on 18 01 went to the keyer, and no 18 00 since.
  bool ptt_up_ = false;
  uint8_t unit_command_ = 0;  // the buffered command whose unit is being written (0: text)
};

}  // namespace tonebridge
