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
//
// The backend coordinates its parts, each of which knows one thing: the line and its schedule
// (winkeyer_line.h), the open and its recovery (winkeyer_start_up.h), the text's units
// (winkeyer_units.h), the line queue and the speed pause (winkeyer_queue.h), flow control
// (winkeyer_flow.h), the end of the text (winkeyer_text_end.h), the tunes and the PTT held in
// the keyer (winkeyer_holds.h) and the keyer's hands (winkeyer_hands.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "keyer/host_session_marks.h"
#include "keyer/keyer_backend.h"
#include "keyer/winkeyer_flow.h"
#include "keyer/winkeyer_hands.h"
#include "keyer/winkeyer_holds.h"
#include "keyer/winkeyer_line.h"
#include "keyer/winkeyer_queue.h"
#include "keyer/winkeyer_settings.h"
#include "keyer/winkeyer_start_up.h"
#include "keyer/winkeyer_text_end.h"
#include "keyer/winkeyer_units.h"
#include "platform/serial_line.h"

namespace tonebridge {

class TWinKeyerBackend final : public TKeyerBackend {
 public:
  // One byte's time on the line: a start bit, 8 data bits and 2 stop bits at 1200 baud.
  static constexpr std::chrono::microseconds kByteTime = TWinKeyerLine::kByteTime;
  // Text that may wait here; the rest of a message past it is refused and counted.
  static constexpr size_t kMaxWaiting = TWinKeyerQueue::kMaxWaiting;
  // A keyer asked for its status that sends no byte in time is not answering: the line is
  // handled as lost, with this error (see TWinKeyerFlow).
  static constexpr int kNotAnswering = TWinKeyerFlow::kNotAnswering;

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
  void SetHostSessionMarks(THostSessionMarks marks) {
    start_up_.SetHostSessionMarks(std::move(marks));
  }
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
  void SetSettings(std::vector<TWinKeyerCommand> commands) {
    start_up_.SetSettings(std::move(commands));
  }
  // The keyer's hands that every open sets up (see winkeyer_hands.h); none by default. With a
  // knob the open ends, after the settings, with its set-up 05 min range FF, 02 00 (the knob
  // reports again), 07 (where it stands) and the speed 02 n once more.
  void SetHands(const TKeyerHands& hands) { start_up_.SetHands(hands); }
  // The text of one request is complete (the record of what went on the air is by request).
  void EndMessage() override;
  // Backspace and SetPotRange are used by no path of the program's own: they wait out the
  // pause of a speed command in the call, and so does GetPotSpeed.
  void Backspace() override;
  void SetPotRange(uint16_t min_speed, uint16_t max_speed) override;
  // `min_speed` plus the speed pot's reading (the low six bits of its 10xxxxxx answer).
  uint16_t GetPotSpeed(uint16_t min_speed);
  // The cwdaemon dialect: `units` queued after any text still waiting, paced like text; and
  // one immediate command, written at once (after the rest of a unit already begun), or once
  // the pause after a speed command is over. Both do nothing while not open; units refused
  // count as not keyed.
  void SendUnits(const std::vector<TWinKeyerUnit>& units);
  void SendCommand(const std::vector<uint8_t>& bytes);
  // The cwdaemon dialect's text as units (winkeyer_units.h); its keyer commands.
  void SendCwdaemonText(const std::string& text, uint16_t speed) override;
  void QueueKeyerCommand(const std::vector<uint8_t>& bytes) override {
    SendUnits({{bytes, false}});
  }
  void SendKeyerCommand(const std::vector<uint8_t>& bytes) override { SendCommand(bytes); }
  // A tune: the keyer's own key-down for `seconds` (19 n), queued like text, so that it follows
  // the text before it and the text after it waits for it; the keyer ends it by itself even
  // when this host is gone. From then on the key may be down until KeyUp, Stop or Close lets it
  // up (a line that is lost cannot be written: the keyer's own time ends the key-down then).
  // A tune whose turn comes while the keyer holds tunes that would make it key more than
  // TKeyDownBudget::kLimit is dropped, and a kRefused report says so.
  void Tune(uint8_t seconds) override;
  // After a tune: the key-up 0B 00 at once (after the rest of a unit already begun); nothing
  // otherwise. A tune still waiting behind text keys in its turn: only Stop drops it.
  void KeyUp() override;

  // Calls `keyed` once, as soon as the keyer has finished the text it was given (the text
  // still being keyed now, or else the next text; see TWinKeyerTextEnd). A later call replaces
  // the watch; an abort, a break-in, a close or a lost line drops it uncalled. Nothing happens
  // while not open.
  void WhenKeyed(std::function<void()> keyed) override;
  void ForgetWhenKeyed() override { text_end_.ForgetWatch(); }
  bool WatchingKeyed() const override { return text_end_.Watching(); }

  int Handle() const override;
  void ReadNow() override;
  std::optional<KeyerClock::time_point> Deadline() const override;
  void Tick() override;
  size_t TakeNotKeyed() override;

  TSerialLine& Line() { return line_.Serial(); }

 private:
  // A byte of text left the queue.
  void Written(const TWrittenByte& written);
  void Pump();
  // Drops the tune at the head of the queue, and reports it, when the keyer may not take it.
  bool RefuseTuneOverBudget();
  void TakeStatus(uint8_t byte);
  // The queue's units dropped because nobody asked for it: their characters reported not keyed.
  void DropWaitingAndTell();
  void Fail(int code, const std::string& text);
  // When the keyer is to be asked whether the text is done; none while no watch waits.
  std::optional<KeyerClock::time_point> DoneQueryDue() const;
  void AskDone();
  bool InSession() const { return line_.InSession(); }

  TraceSink trace_;
  ReportSink report_;
  TWinKeyerLine line_;
  TWinKeyerQueue queue_;
  TWinKeyerFlow flow_;
  TWinKeyerTextEnd text_end_;
  TWinKeyerHolds holds_;
  TWinKeyerHands hands_;
  TWinKeyerStartUp start_up_;
  bool sending_text_ = false;  // inside SendText: text lost now is counted with the message
  size_t not_keyed_ = 0;
};

}  // namespace tonebridge
