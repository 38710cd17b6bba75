// The WinKeyer backend: the coordinator of its parts. It opens and closes the session, hands
// text to the line queue as units, pumps the queue through flow control and the tunes' budget,
// hands what the keyer says to flow control, the end-of-text watch and the hands, writes the
// status requests they ask for, and ends the session when the line fails.
#include "keyer/winkeyer_backend.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "keyer/keyed_text.h"
#include "keyer/winkeyer_reply.h"

namespace tonebridge {
namespace {

constexpr uint8_t kClearBuffer = 0x0A;
constexpr uint8_t kKeyImmediate = winkeyer_command::kKeyImmediate;

}  // namespace

TWinKeyerBackend::TWinKeyerBackend(std::unique_ptr<TSerialLine> line, TraceSink trace,
                                   ReportSink report, TKeyerTime time)
    : trace_(std::move(trace)),
      report_([this, report = std::move(report)](const TKeyerReport& what) {
        // A line lost with its device: a keyer that comes back has been off (it is powered by
        // its USB port), so it is not left in host mode by this host.
        if (what.kind == TKeyerReport::Kind::kLineLost) start_up_.ClearHostSessionMark();
        if (report) report(what);
      }),
      line_(std::move(line), std::move(time),
            [this](const TStatus& failed) { Fail(failed.Code(), failed.Text()); }),
      queue_(line_, [this](const TWrittenByte& written) { Written(written); }),
      flow_(line_, queue_),
      hands_({[this](uint16_t wpm) { SetSpeed(wpm); },
              [this](const TKeyerReport& what) { report_(what); },
              [this] {
                // The keyer reported the last character keyed: the text is done.
                if (queue_.Empty() && text_end_.Pending()) text_end_.Done();
              }}),
      start_up_(line_, trace_) {}

TOpenOutcome TWinKeyerBackend::Open(const std::string& device, const std::string& /*port*/,
                                    uint16_t speed) {
  line_.SetSession(false);
  TOpenOutcome outcome = start_up_.Open(device, speed, hands_);
  if (!outcome.active) return outcome;
  queue_.Reset();
  holds_.Reset();
  flow_.Reset();
  text_end_.Forget();
  text_end_.KeyerIdle();
  not_keyed_ = 0;
  line_.SetSession(true);
  return outcome;
}

void TWinKeyerBackend::Close() {
  // The host close goes at once; text still waiting here will not be keyed, and is told. A
  // tune's key-down is let up first, while the keyer is surely still in host mode.
  queue_.FinishUnit();
  const bool key_up = InSession() && holds_.KeyMayBeDown();
  const bool ptt_down = InSession() && holds_.PttUp();
  holds_.End();
  line_.SetSession(false);
  DropWaitingAndTell();
  queue_.ForgetCommands();
  flow_.ForgetXoff();
  text_end_.Forget();
  if (key_up) line_.Write(kKeyImmediate) && line_.Write(0x00);
  if (ptt_down) line_.Write(winkeyer_command::kBufferedPtt) && line_.Write(0x00);
  line_.Write(0x00);
  line_.Write(0x03);
  trace_("WinKeyer closed", "");
  // The host close must leave before the close discards pending output; a line that does not
  // take it any more is closed all the same.
  (void)line_.Serial().DrainOutput();
  line_.Serial().Close();
  start_up_.ClearHostSessionMark();
}

void TWinKeyerBackend::SetSpeed(uint16_t speed) {
  trace_("Speed: ", std::to_string(speed));
  hands_.SpeedSet();
  if (!InSession()) {
    (void)line_.WriteSpeedNow(speed);  // a port left by a failed echo test: the next open tells
    return;
  }
  // An immediate command in the keyer: it does not wait behind text held here.
  queue_.SetSpeed(speed);
}

void TWinKeyerBackend::Stop() {
  // Never held, not even by the pause of a speed command: the keyer drops what it holds and
  // stops, and so does the text waiting here. Of the speed commands still waiting only the last
  // counts; it follows once the pause is over.
  hands_.Dropped(queue_.DropUnits(), line_.Now());
  queue_.KeepLastSpeed();
  if (!queue_.FinishUnit() || !line_.Write(kClearBuffer)) return;
  // The keyer's buffer is empty now: an XOFF it reported before does not hold any more, nor do
  // the status bytes that were on their way (see TakeStatus); nor is it busy.
  text_end_.Forget();
  text_end_.KeyerIdle();
  queue_.KeyerCleared();  // the clear buffer ends a buffered speed too
  flow_.Cleared();
  // A tune that has begun is let up as well; one still waiting was dropped with the buffer.
  KeyUp();
  holds_.Cleared();
  // A PTT that text raised stays up through the clear buffer: it is let go, at once, since the
  // buffer it goes into is empty.
  if (InSession() && holds_.PttUp() && line_.Write(winkeyer_command::kBufferedPtt) &&
      line_.Write(0x00)) {
    holds_.PttDown();
  }
  queue_.SendWaitingSpeed();
}

void TWinKeyerBackend::Backspace() {
  queue_.SendCommandAfterPauses({0x08});
}

void TWinKeyerBackend::SetPotRange(uint16_t min_speed, uint16_t max_speed) {
  queue_.SendCommandAfterPauses(
      {0x05, static_cast<uint8_t>(min_speed & 0xFF), static_cast<uint8_t>(max_speed & 0xFF)});
}

uint16_t TWinKeyerBackend::GetPotSpeed(uint16_t min_speed) {
  uint8_t reply = 0;
  queue_.SendCommandAfterPauses({0x07});
  line_.Pause(TWinKeyerLine::kCommandPause);
  // A status byte that comes beside the answer counts as if the front-end had read it: an XOFF
  // lost here would let text run into a full buffer. (A hang-up is the front-end's to find.)
  (void)line_.CollectReplies(reply, [this](uint8_t byte) {
    if (InSession()) flow_.Heard();
    if (TWinKeyerLine::IsPotReport(byte)) return true;
    if (InSession()) TakeStatus(byte);
    return false;
  });
  return static_cast<uint16_t>(min_speed + (reply & 0x3F));
}

void TWinKeyerBackend::SendText(const std::string& text, uint16_t& speed) {
  sending_text_ = true;
  const std::string upper = UpperAscii(text);
  for (const char c : upper) {
    const TTonebridgeUnit next = TonebridgeTextUnit(c, speed);
    if (!InSession() || !queue_.Fits(next.unit.bytes.size())) {
      // The line is gone, or more text waits than the keyer will take for minutes: this
      // character is refused, and counted, rather than dropped without a word.
      if (next.unit.character) ++not_keyed_;
      continue;
    }
    flow_.TextComing();
    if (next.speed) speed = *next.speed;  // a lasting change, queued with the text
    queue_.Add(next.unit);
    Pump();  // the keyer first: the trace line can wait
    if (!next.speed) trace_("Sending text: ", upper);
  }
  sending_text_ = false;
}

void TWinKeyerBackend::SendCwdaemonText(const std::string& text, uint16_t speed) {
  SendUnits(CwdaemonTextUnits(text, speed));
}

void TWinKeyerBackend::SendUnits(const std::vector<TWinKeyerUnit>& units) {
  sending_text_ = true;
  // A keyer that had nothing in flight was idle, not silent.
  flow_.TextComing();
  for (const TWinKeyerUnit& unit : units) {
    if (unit.bytes.empty()) continue;
    if (!InSession() || !queue_.Fits(unit.bytes.size())) {
      if (unit.character) ++not_keyed_;
      continue;
    }
    queue_.Add(unit);
  }
  Pump();
  sending_text_ = false;
}

void TWinKeyerBackend::SendCommand(const std::vector<uint8_t>& bytes) {
  if (InSession()) queue_.SendCommand(bytes);
}

void TWinKeyerBackend::Tune(uint8_t seconds) {
  if (!InSession()) return;
  SendUnits({{{winkeyer_command::kKeyDownFor, seconds}, false}});
  holds_.Tuned();
}

void TWinKeyerBackend::KeyUp() {
  // The mark stays: a tune still behind text in the keyer keys in its turn, and a later abort
  // or close lets it up too.
  if (!InSession() || !holds_.KeyMayBeDown() || !queue_.FinishUnit()) return;
  if (line_.Write(kKeyImmediate) && line_.Write(0x00)) holds_.KeyedUp(line_.Now());
}

void TWinKeyerBackend::EndMessage() {
  if (hands_.CountsOnAir()) hands_.EndMessage(queue_.CharactersWaiting());
}

int TWinKeyerBackend::Handle() const {
  return InSession() ? line_.Serial().Handle() : -1;
}

void TWinKeyerBackend::Written(const TWrittenByte& written) {
  if (!written.unit.empty()) hands_.Sent(written.unit);
  text_end_.Written(line_.Now());
  holds_.Written(written.pending, line_.FreeAt());
}

bool TWinKeyerBackend::RefuseTuneOverBudget() {
  std::optional<std::string> refused = holds_.RefuseNextTune(queue_, line_.Now());
  if (!refused) return false;
  queue_.DropFront(2);  // 19 n
  TKeyerReport report;
  report.kind = TKeyerReport::Kind::kRefused;
  report.log_line = std::move(*refused);
  report_(report);
  return true;
}

void TWinKeyerBackend::Pump() {
  // Speed commands go before text, and nothing goes within the pause after one.
  if (queue_.SendWaitingSpeed() || queue_.Held() || queue_.SpeedsWaiting()) return;
  if (!queue_.SendWaitingCommands()) return;
  if (!flow_.AskStale()) return;
  // One byte per line time: the byte before it has left the line when this one is written.
  // XOFF holds the next unit, never the rest of one that has begun.
  while (InSession() && !queue_.Empty() && !flow_.Holds() && line_.Now() >= line_.FreeAt()) {
    if (RefuseTuneOverBudget()) continue;
    if (queue_.Front().starts_unit) flow_.UnitStarting();  // one unit only
    if (!queue_.WriteNext()) return;
  }
}

void TWinKeyerBackend::ReadNow() {
  while (InSession() && line_.Serial().CanRead(0).Ok()) {
    uint8_t byte = 0;
    if (const TStatus read = line_.Serial().RecvByte(0, byte); !read.Ok()) {
      // Readable but nothing to read: the device hung up (or the read failed).
      Fail(read.Code(), read.Text());
      return;
    }
    flow_.Heard();
    TakeStatus(byte);
  }
  Pump();
}

void TWinKeyerBackend::TakeStatus(uint8_t byte) {
  const TKeyerByte said = DecodeKeyerByte(byte);
  const KeyerClock::time_point now = line_.Now();
  hands_.Take(said, now);  // the knob, the echoes
  if (said.kind != TKeyerByte::Kind::kStatus) return;
  if (said.break_in) {
    // The operator keys by hand and the keyer has emptied its buffer: the rest of a macro must
    // not resume under the paddles, and an XOFF from before does not hold. With the record of
    // what went on the air, the characters never keyed are told once the echoes are in.
    if (hands_.CountsOnAir()) {
      hands_.Dropped(queue_.DropUnits(), now);
    } else {
      DropWaitingAndTell();
    }
    flow_.ForgetXoff();
    text_end_.Forget();
    holds_.KeyerEmpty();
    return;
  }
  // A status sent before the keyer took the clear buffer in still tells of the full buffer.
  if (flow_.BeforeClear()) return;
  const TWinKeyerTextEnd::TVerdict verdict = text_end_.Take(said.busy, now, !queue_.Empty());
  if (verdict.keyer_empty) holds_.KeyerEmpty();
  if (verdict.done) text_end_.Done();
  flow_.TakeStatus(said);
}

std::optional<KeyerClock::time_point> TWinKeyerBackend::Deadline() const {
  if (!InSession()) return std::nullopt;
  std::optional<KeyerClock::time_point> due = flow_.Deadline();
  const auto sooner = [&due](KeyerClock::time_point when) {
    return due ? std::min(*due, when) : when;
  };
  if (const std::optional<KeyerClock::time_point> ask = DoneQueryDue()) due = sooner(*ask);
  if (const std::optional<KeyerClock::time_point> hands = hands_.Deadline()) due = sooner(*hands);
  return due;
}

void TWinKeyerBackend::Tick() {
  if (!InSession()) return;
  if (flow_.NotAnswering()) {
    // Asked, and not a byte since: the keyer is gone, though its line may still take bytes.
    Fail(TWinKeyerFlow::kNotAnswering, TWinKeyerFlow::kNotAnsweringText);
    return;
  }
  if (!flow_.AskDue()) return;
  if (const std::optional<KeyerClock::time_point> ask = DoneQueryDue();
      ask && !queue_.Held() && line_.Now() >= *ask) {
    AskDone();
    if (!InSession()) return;
  }
  hands_.Tick(line_.Now());
  Pump();
}

void TWinKeyerBackend::DropWaitingAndTell() {
  if (const size_t dropped = queue_.DropUnits(); dropped > 0) {
    TKeyerReport report;
    report.kind = TKeyerReport::Kind::kNotKeyed;
    report.not_keyed = dropped;
    report_(report);
  }
}

size_t TWinKeyerBackend::TakeNotKeyed() {
  return std::exchange(not_keyed_, 0);
}

void TWinKeyerBackend::Fail(int code, const std::string& text) {
  if (!InSession()) return;
  line_.SetSession(false);
  holds_.End();  // a lost line takes no key-up: the keyer's own time ends a tune
  flow_.End();
  queue_.ForgetCommands();
  text_end_.Forget();
  TKeyerReport report;
  report.kind = TKeyerReport::Kind::kLineLost;
  report.error_code = code;
  report.error_text = text;
  // Text of a message being handed over now is counted with that message; text that was
  // waiting on its own is told with the loss.
  const size_t lost = queue_.DropUnits();
  queue_.Clear();
  if (sending_text_) {
    not_keyed_ += lost;
  } else {
    report.not_keyed = lost;
  }
  // The descriptor is closed after the report. Handle() already gives -1, so a loop drops its
  // watch at the refresh after the handler that led here; nothing polls it in between.
  report_(report);
  line_.Serial().Close();
}

void TWinKeyerBackend::WhenKeyed(std::function<void()> keyed) {
  if (InSession()) text_end_.Watch(std::move(keyed));
}

std::optional<KeyerClock::time_point> TWinKeyerBackend::DoneQueryDue() const {
  // Asked only once nothing of the text waits here, and not while another request is unanswered.
  if (!queue_.Empty() || flow_.Probing()) return std::nullopt;
  return text_end_.QueryDue(queue_.HeldUntil());
}

void TWinKeyerBackend::AskDone() {
  text_end_.Asking();
  const KeyerClock::time_point now = line_.Now();
  // A keyer that does not answer is lost, as with any status request.
  if (flow_.Probe()) text_end_.Asked(now);
}

}  // namespace tonebridge
