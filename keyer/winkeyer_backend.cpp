// The WinKeyer backend: the start-up exchange on the serial line, closing, and the one-command
// operations (speed, clear buffer, backspace, speed pot); text, with characters as themselves,
// '+' and '-' as buffered speed steps and the punctuation that the keyer sends as prosigns as
// merged letter pairs, and the cwdaemon dialect's units and commands; and after the open, what
// the keyer says back, text that waits for the keyer's buffer and for the line, and a line that
// fails.
#include "keyer/winkeyer_backend.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <string>
#include <utility>

#include "keyer/keyed_text.h"
#include "keyer/open_cause.h"
#include "keyer/winkeyer_reply.h"

namespace tonebridge {
namespace {

constexpr auto kCommandPause = std::chrono::milliseconds(50);
// After the recovery's host close a keyer may take its time to come back (one firmware restores
// its settings for about 200 ms before it reads its line again): its echo may come this late.
constexpr auto kRecoveryEchoLimit = std::chrono::milliseconds(500);
constexpr int kQuietMs = 10;
constexpr auto kDrainLimit = std::chrono::seconds(1);
constexpr int kDrainMaxBytes = 256;

constexpr uint8_t kEchoByte = 0x14;
constexpr uint8_t kCancelBufferedSpeed = 0x1E;
constexpr uint8_t kSync = 0x0D;  // the specified synchronising byte
constexpr uint8_t kNoOp = 0x13;  // the protocol's no-op: completes a command waiting for bytes
constexpr uint8_t kClearBuffer = 0x0A;
constexpr uint8_t kKeyImmediate = winkeyer_command::kKeyImmediate;
constexpr int kInitFailed = 1000;

// Answers to the host: below 0x80. The keyer also reports its status (0xC0-0xFF) and its speed
// pot (0x80-0xBF) on its own at any moment; those are not answers.
// "0E 30": bytes as upper-case hex pairs separated by blanks.
std::string HexBytes(const std::vector<uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (const uint8_t byte : bytes) {
    if (!text.empty()) text += ' ';
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0F];
  }
  return text;
}

bool IsAnswer(uint8_t byte) {
  return byte < 0x80;
}
bool IsPotReport(uint8_t byte) {
  return (byte & 0xC0) == 0x80;
}

// Takes what the keyer sends until it has been quiet for 10 ms, and in any case stops after
// 1 s or 256 bytes (a babbling device must not hold up the caller). `last` keeps the last byte
// that `accept` takes, and is left as it was when none came. Fails when the line failed
// (readable but nothing to read: the device hung up).
template <typename Accept>
TStatus CollectReplies(TSerialLine& line, uint8_t& last, Accept accept) {
  const auto deadline = std::chrono::steady_clock::now() + kDrainLimit;
  for (int count = 0; count < kDrainMaxBytes && std::chrono::steady_clock::now() < deadline;
       ++count) {
    if (TStatus ready = line.CanRead(kQuietMs); !ready.Ok()) {
      return ready.Code() == ETIMEDOUT ? TStatus() : ready;  // quiet: that was all
    }
    uint8_t byte = 0;
    if (TStatus read = line.RecvByte(0, byte); !read.Ok()) return read;
    if (accept(byte)) last = byte;
  }
  return {};
}

constexpr uint8_t kStatusRequest = 0x15;
constexpr uint8_t kPotQuery = 0x07;

constexpr uint8_t kMergeLetters = 0x1B;
constexpr uint8_t kBufferedSpeed = 0x1C;

struct MergedPair {
  char character;
  char first;
  char second;
};

// Characters keyed as two letters run together.
constexpr std::array<MergedPair, 11> kMergedPairs = {{
    {'(', 'K', 'N'},
    {')', 'K', 'K'},
    {'.', 'Z', 'M'},
    {'/', 'D', 'N'},
    {':', 'K', 'N'},
    {';', 'A', 'A'},
    {'<', 'A', 'R'},
    {'=', 'B', 'T'},
    {'>', 'S', 'K'},
    {'?', 'U', 'D'},
    {'@', 'A', 'C'},
}};

const MergedPair* FindMergedPair(char c) {
  for (const MergedPair& pair : kMergedPairs) {
    if (pair.character == c) return &pair;
  }
  return nullptr;
}

}  // namespace

TWinKeyerBackend::TWinKeyerBackend(std::unique_ptr<TSerialLine> line, TraceSink trace,
                                   ReportSink report, TKeyerTime time)
    : line_(std::move(line)),
      trace_(std::move(trace)),
      report_([this, report = std::move(report)](const TKeyerReport& what) {
        // A line lost with its device: a keyer that comes back has been off (it is powered by
        // its USB port), so it is not left in host mode by this host.
        if (what.kind == TKeyerReport::Kind::kLineLost) ClearHostSessionMark();
        if (report) report(what);
      }),
      time_(std::move(time)),
      hands_({[this](uint16_t wpm) { SetSpeed(wpm); },
              [this](const TKeyerReport& what) { report_(what); },
              [this] {
                // The keyer reported the last character keyed: the text is done.
                if (waiting_.empty() && !text_done_) TextDone();
              }}) {}

TStatus TWinKeyerBackend::EchoExchange(uint8_t sync, uint8_t& reply) {
  if (TStatus written = PutBytes({sync, sync, sync}); !written.Ok()) return written;
  time_.Pause(kCommandPause);
  trace_("After sending null command", "");

  reply = 0;
  if (TStatus written = PutBytes({0x00, 0x04, kEchoByte}); !written.Ok()) return written;
  time_.Pause(kCommandPause);
  if (TStatus read = CollectReplies(*line_, reply, IsAnswer); !read.Ok()) return read;
  trace_("After sending echo command: ", std::to_string(reply));
  return {};
}

TStatus TWinKeyerBackend::RecoverHostMode() {
  // In host mode 13 is a no-op, or the last parameter byte of a command the last host left
  // unfinished (none takes more than three that this program sends); the host close then
  // restores the stored settings and ends a key-down. In standalone mode the keyer ignores all
  // of it. The pause lets the keyer restore its settings before the exchange.
  // The clear buffer and the key-up go before the host close, while the keyer is in host mode:
  // a host that died during a macro left text in the keyer's buffer, which a firmware whose
  // buffer outlives the host close would go on keying through this open; one that died during
  // a tune may have left the key down, and a firmware that stays in host mode after 00 03 might
  // keep it so. In standalone mode 0A and 0B are ignored, and 00 00 03 is the admin calibrate
  // (which a WinKeyer 2 or later ignores) with one byte more.
  if (TStatus written =
          PutBytes({kNoOp, kNoOp, kNoOp, kClearBuffer, kKeyImmediate, 0x00, 0x00, 0x03});
      !written.Ok()) {
    return written;
  }
  (void)line_->DrainOutput();  // a line that stopped shows in the reads that follow
  time_.Pause(kCommandPause);
  uint8_t ignored = 0;  // what came meanwhile (a late answer, status bytes) is not the echo
  return CollectReplies(*line_, ignored, IsAnswer);
}

TStatus TWinKeyerBackend::AwaitLateEcho(uint8_t& reply, KeyerClock::time_point until) {
  while (reply != kEchoByte) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - time_.Now());
    if (left <= std::chrono::milliseconds(0)) break;
    if (TStatus ready = line_->CanRead(static_cast<int>(left.count())); !ready.Ok()) {
      return ready.Code() == ETIMEDOUT ? TStatus() : ready;  // nothing came in time
    }
    if (TStatus read = CollectReplies(*line_, reply, IsAnswer); !read.Ok()) return read;
  }
  return {};
}

void TWinKeyerBackend::ClearHostSessionMark() {
  if (marked_device_.empty()) return;
  if (marks_.Clear) marks_.Clear(marked_device_);
  marked_device_.clear();
}

TOpenOutcome TWinKeyerBackend::Open(const std::string& device, const std::string& /*port*/,
                                    uint16_t speed) {
  trace_("Device: ", device);
  TSerialLine& line = *line_;
  open_ = false;
  // A port that a failed echo test left connected is used again for the same device, so that a
  // retry works once the keyer answers. Another device gets a connection of its own: the old one
  // must not go on being keyed under the new name.
  if (line.Connected() && line.ConnectedDevice() != device) line.Close();
  // Connected already (a port that a failed echo test left): 9992, and the port is used again.
  const TStatus connected = line.Connect(device);
  TOpenOutcome outcome;
  if (connected.Code() == EBUSY) {
    // Another program holds the device: it is not touched, not even configured.
    outcome.error_code = EBUSY;
    outcome.error_text = connected.Text();
    outcome.error_cause = ConnectCause(line, device);
    return outcome;
  }
  // What the set-up calls give decides: a device that did not open fails them all with 9.
  TStatus set_up = line.Configure(1200, 8, 'N', 2, false, false);
  set_up.Update(line.SetDtr(true));
  set_up.Update(line.SetRts(false));
  outcome.error_code = set_up.Code();
  outcome.error_text = set_up.Text();
  // A device that opened but cannot be set up as a keyer line (not a terminal), or one that
  // hangs up or fails during the exchange, is let go with the line's error, so that the next
  // open starts afresh on whatever device is named then.
  const auto line_failed = [&](const TStatus& failed) {
    outcome.error_code = failed.Code();
    outcome.error_text = failed.Text();
    outcome.error_cause = ConnectCause(line, device);
    line.Close();
    return outcome;
  };
  if (!set_up.Ok()) return line_failed(set_up);

  line_free_at_ = time_.Now();
  // After a clean end the keyer is in standalone mode and the specified exchange is all it
  // needs. A keyer still in host mode reads its 0D bytes as Farnsworth commands, and the echo
  // test that follows may be eaten as parameters: it is brought back first.
  uint8_t reply = 0;
  const bool unclean = marks_.Present && marks_.Present(device);
  if (!unclean) {
    if (TStatus echo = EchoExchange(kSync, reply); !echo.Ok()) return line_failed(echo);
  }
  if (unclean || reply != kEchoByte) {
    const KeyerClock::time_point closed = time_.Now();  // the host close goes at once
    TStatus echo = RecoverHostMode();
    if (echo.Ok()) echo = EchoExchange(kNoOp, reply);
    if (echo.Ok()) echo = AwaitLateEcho(reply, closed + kRecoveryEchoLimit);
    if (!echo.Ok()) return line_failed(echo);
  }
  if (reply != kEchoByte) {
    outcome.error_code = kInitFailed;
    outcome.error_text = "WinKeyer USB inicialization failed";
    return outcome;  // the port stays connected; a new open runs the exchange on it again
  }

  if (TStatus written = PutBytes({0x00, 0x02}); !written.Ok()) return line_failed(written);
  time_.Pause(kCommandPause);
  // no answer: the echo stays
  if (TStatus read = CollectReplies(line, reply, IsAnswer); !read.Ok()) return line_failed(read);
  outcome.version = std::to_string(reply);
  trace_("Firmware version: ", *outcome.version);

  trace_("Speed: ", std::to_string(speed));
  TStatus started = WriteSpeedNow(speed);
  if (started.Ok()) started = SendSettings();
  if (started.Ok()) started = SetUpHands(speed);
  if (!started.Ok()) {
    outcome.version.reset();
    return line_failed(started);
  }
  waiting_.clear();
  speeds_waiting_.clear();
  commands_waiting_.clear();
  held_until_ = {};
  ForgetXoff();
  abort_at_.reset();
  step_in_keyer_ = false;
  tuned_ = false;
  ptt_up_ = false;
  unit_command_ = 0;
  key_down_.KeyerEmpty();
  quiet_from_ = time_.Now();
  probe_at_.reset();
  ForgetText();
  keyer_busy_ = false;
  not_keyed_ = 0;
  open_ = true;
  if (marks_.Set) marks_.Set(device);
  marked_device_ = device;
  outcome.active = true;
  return outcome;
}

void TWinKeyerBackend::Close() {
  // The host close goes at once; text still waiting here will not be keyed, and is told. A
  // tune's key-down is let up first, while the keyer is surely still in host mode.
  FinishUnit();
  const bool key_up = open_ && tuned_;
  const bool ptt_down = open_ && ptt_up_;
  tuned_ = false;
  ptt_up_ = false;
  key_down_.KeyerEmpty();
  open_ = false;
  DropWaitingAndTell();
  speeds_waiting_.clear();
  commands_waiting_.clear();
  ForgetXoff();
  ForgetText();
  if (key_up) Write(kKeyImmediate) && Write(0x00);
  if (ptt_down) Write(winkeyer_command::kBufferedPtt) && Write(0x00);
  Write(0x00);
  Write(0x03);
  trace_("WinKeyer closed", "");
  // The host close must leave before the close discards pending output; a line that does not
  // take it any more is closed all the same.
  (void)line_->DrainOutput();
  line_->Close();
  ClearHostSessionMark();
}

void TWinKeyerBackend::SetSpeed(uint16_t speed) {
  trace_("Speed: ", std::to_string(speed));
  hands_.SpeedSet();
  if (!open_) {
    (void)WriteSpeedNow(speed);  // a port left by a failed echo test: the next open tells
    return;
  }
  // An immediate command in the keyer: it does not wait behind text held here, only for the
  // pause of the speed command before it. The speed commands waiting for that pause all go
  // before any text, so only the last of them counts: a burst of them delays the text by one
  // pause at most.
  speeds_waiting_.clear();
  speeds_waiting_.push_back(speed);
  SendWaitingSpeed();
}

TStatus TWinKeyerBackend::WriteSpeedNow(uint16_t speed) {
  // No keyer session: nothing else runs on the line, and the pause is kept here. A line that
  // stopped shows in the write after the drain.
  (void)line_->DrainOutput();
  TStatus written = PutBytes({0x02, static_cast<uint8_t>(speed & 0xFF)});
  time_.Pause(kCommandPause);
  return written;
}

bool TWinKeyerBackend::Held() const {
  return time_.Now() < held_until_;
}

void TWinKeyerBackend::WriteSpeed(uint16_t speed) {
  // The drain waits for at most the one byte in flight.
  if (!FinishUnit()) return;
  (void)line_->DrainOutput();  // a line that stopped shows in the write that follows
  // A speed step sent with text lasts in the keyer until it is cancelled: without 1E (itself
  // buffered, so text already in the keyer keeps its step up to it) the new speed would not
  // take effect.
  if (step_in_keyer_) {
    if (!Write(kCancelBufferedSpeed)) return;
    step_in_keyer_ = false;
  }
  if (!Write(0x02) || !Write(static_cast<uint8_t>(speed & 0xFF))) return;
  held_until_ = time_.Now() + kSpeedPause;
  if (time_.Hold) time_.Hold(kSpeedPause);
}

bool TWinKeyerBackend::SendWaitingSpeed() {
  if (!open_ || speeds_waiting_.empty() || Held()) return false;
  const uint16_t speed = speeds_waiting_.front();
  speeds_waiting_.pop_front();
  WriteSpeed(speed);
  return true;
}

void TWinKeyerBackend::WaitOutSpeedPauses() {
  while (open_ && (Held() || !speeds_waiting_.empty())) {
    if (Held()) {
      time_.Pause(std::chrono::ceil<std::chrono::milliseconds>(held_until_ - time_.Now()));
    } else {
      SendWaitingSpeed();
    }
  }
}

void TWinKeyerBackend::Stop() {
  // Never held, not even by the pause of a speed command: the keyer drops what it holds and
  // stops, and so does the text waiting here. Of the speed commands still waiting only the last
  // counts; it follows once the pause is over.
  hands_.Dropped(DropWaiting(), time_.Now());
  if (speeds_waiting_.size() > 1)
    speeds_waiting_.erase(speeds_waiting_.begin(), speeds_waiting_.end() - 1);
  if (!FinishUnit() || !Write(0x0A)) return;
  // The keyer's buffer is empty now: an XOFF it reported before does not hold any more, nor do
  // the status bytes that were on their way (see TakeStatus).
  ForgetXoff();
  ForgetText();
  // Nor is it busy: text written from now on is not keyed behind anything, and a not-busy it
  // sent for the clear buffer, read late, must not pass for the end of that text.
  keyer_busy_ = false;
  step_in_keyer_ = false;  // the clear buffer ends a buffered speed too
  abort_at_ = time_.Now();
  // A tune that has begun is let up as well; one still waiting was dropped with the buffer.
  KeyUp();
  tuned_ = false;
  key_down_.KeyerEmpty();
  // A PTT that text raised stays up through the clear buffer: it is let go, at once, since the
  // buffer it goes into is empty.
  if (open_ && ptt_up_ && Write(winkeyer_command::kBufferedPtt) && Write(0x00)) ptt_up_ = false;
  SendWaitingSpeed();
}

void TWinKeyerBackend::Backspace() {
  WaitOutSpeedPauses();
  FinishUnit() && Write(0x08);
}

void TWinKeyerBackend::SetupPot(uint16_t min_speed, uint16_t max_speed) {
  WaitOutSpeedPauses();
  FinishUnit() && Write(0x05) && Write(static_cast<uint8_t>(min_speed & 0xFF)) &&
      Write(static_cast<uint8_t>(max_speed & 0xFF));
}

uint16_t TWinKeyerBackend::GetPotSpeed(uint16_t min_speed) {
  uint8_t reply = 0;
  WaitOutSpeedPauses();
  FinishUnit() && Write(0x07);
  time_.Pause(kCommandPause);
  // A status byte that comes beside the answer counts as if the front-end had read it: an XOFF
  // lost here would let text run into a full buffer. (A hang-up is the front-end's to find.)
  (void)CollectReplies(*line_, reply, [this](uint8_t byte) {
    if (open_) Heard();
    if (IsPotReport(byte)) return true;
    if (open_) TakeStatus(byte);
    return false;
  });
  return static_cast<uint16_t>(min_speed + (reply & 0x3F));
}

TStatus TWinKeyerBackend::SendSettings() {
  for (const TWinKeyerCommand& command : settings_) {
    trace_("Keyer setting: ", HexBytes(command));
    for (const uint8_t byte : command) {
      if (TStatus written = Put(byte); !written.Ok()) return written;
    }
  }
  return {};
}

TStatus TWinKeyerBackend::SetUpHands(uint16_t speed) {
  hands_.Configure(hands_wanted_);
  if (!hands_.Knob()) return {};
  const TWinKeyerCommand set_up = KnobSetupCommand(hands_.Knob()->Range());
  trace_("Keyer setting: ", HexBytes(set_up));
  for (const uint8_t byte : set_up) {
    if (TStatus written = Put(byte); !written.Ok()) return written;
  }
  // 02 00 after a new range: the keyer takes the knob up again and reports it; 07 asks where it
  // stands. The speed in force then is the open's again, until the knob is turned.
  if (TStatus written = WriteSpeedNow(0); !written.Ok()) return written;
  if (TStatus written = Put(kPotQuery); !written.Ok()) return written;
  time_.Pause(kCommandPause);
  uint8_t pot = 0;
  if (TStatus read = CollectReplies(*line_, pot, IsPotReport); !read.Ok()) return read;
  if (pot != 0) trace_("Speed knob: ", std::to_string(hands_.KnobFound(pot)));
  return WriteSpeedNow(speed);
}

void TWinKeyerBackend::SendText(const std::string& text, uint16_t& speed) {
  sending_text_ = true;
  const std::string upper = UpperAscii(text);
  const size_t length = upper.size();
  for (size_t i = 0; i < length; ++i) {
    const char c = upper[i];
    const bool step = c == '+' || c == '-';
    const MergedPair* pair = step ? nullptr : FindMergedPair(c);
    const size_t size = step ? 2 : pair != nullptr ? 3 : 1;
    if (!open_ || waiting_.size() + size > kMaxWaiting) {
      // The line is gone, or more text waits than the keyer will take for minutes: this
      // character is refused, and counted, rather than dropped without a word.
      if (!step) ++not_keyed_;
      continue;
    }
    const auto byte = [](char b) { return static_cast<uint8_t>(b); };
    if (step) {
      // A lasting change, queued with the text; 16-bit arithmetic wraps.
      speed = static_cast<uint16_t>(c == '+' ? speed + kSpeedStep : speed - kSpeedStep);
      Enqueue({{kBufferedSpeed, true, false}, {static_cast<uint8_t>(speed & 0xFF), false, false}});
      Pump();
      continue;
    }
    if (pair != nullptr) {
      Enqueue({{kMergeLetters, true, true},
               {byte(pair->first), false, false},
               {byte(pair->second), false, false}});
    } else {
      Enqueue({{byte(c), true, true}});
    }
    Pump();  // the keyer first: the trace line can wait
    trace_("Sending text: ", upper);
  }
  sending_text_ = false;
}

void TWinKeyerBackend::SendUnits(const std::vector<TWinKeyerUnit>& units) {
  sending_text_ = true;
  // As with Enqueue: a keyer that had nothing in flight was idle, not silent.
  if (!InFlight()) quiet_from_ = time_.Now();
  for (const TWinKeyerUnit& unit : units) {
    if (unit.bytes.empty()) continue;
    if (!open_ || waiting_.size() + unit.bytes.size() > kMaxWaiting) {
      if (unit.character) ++not_keyed_;
      continue;
    }
    for (size_t i = 0; i < unit.bytes.size(); ++i) {
      waiting_.push_back({unit.bytes[i], i == 0, i == 0 && unit.character});
    }
  }
  Pump();
  sending_text_ = false;
}

void TWinKeyerBackend::SendCommand(const std::vector<uint8_t>& bytes) {
  if (!open_) return;
  // Nothing goes within the pause after a speed command: the command waits for its end, and
  // for the speed commands and other commands still waiting.
  if (Held() || !speeds_waiting_.empty() || !commands_waiting_.empty()) {
    commands_waiting_.push_back(bytes);
    return;
  }
  (void)WriteCommand(bytes);
}

bool TWinKeyerBackend::WriteCommand(const std::vector<uint8_t>& bytes) {
  if (!FinishUnit()) return false;
  for (const uint8_t byte : bytes) {
    if (!Write(byte)) return false;
  }
  return true;
}

bool TWinKeyerBackend::SendWaitingCommands() {
  while (open_ && !Held() && speeds_waiting_.empty() && !commands_waiting_.empty()) {
    const std::vector<uint8_t> bytes = std::move(commands_waiting_.front());
    commands_waiting_.pop_front();
    if (!WriteCommand(bytes)) return false;
  }
  return open_;
}

void TWinKeyerBackend::Tune(uint8_t seconds) {
  if (!open_) return;
  SendUnits({{{winkeyer_command::kKeyDownFor, seconds}, false}});
  tuned_ = true;
}

void TWinKeyerBackend::KeyUp() {
  // The mark stays: a tune still behind text in the keyer keys in its turn, and a later abort
  // or close lets it up too.
  if (!open_ || !tuned_ || !FinishUnit()) return;
  if (Write(kKeyImmediate) && Write(0x00)) key_down_.KeyUp(time_.Now());
}

KeyerClock::time_point TWinKeyerBackend::NextLineFree(KeyerClock::time_point free_at,
                                                      KeyerClock::time_point now) {
  // A byte written less than a byte time after the line was free keeps the schedule: the wake-up
  // came late, the line did not stand idle, and late wake-ups must not add up. After a longer
  // gap the line was idle, and the schedule starts afresh from now: no burst to catch up.
  return (now < free_at + kByteTime ? free_at : now) + kByteTime;
}

int TWinKeyerBackend::Handle() const {
  return open_ ? line_->Handle() : -1;
}

TStatus TWinKeyerBackend::Put(uint8_t byte) {
  TStatus written = line_->SendByte(byte);
  if (written.Ok()) line_free_at_ = NextLineFree(line_free_at_, time_.Now());
  return written;
}

TStatus TWinKeyerBackend::PutBytes(std::initializer_list<uint8_t> bytes) {
  for (const uint8_t byte : bytes) {
    if (TStatus written = Put(byte); !written.Ok()) return written;
  }
  return {};
}

bool TWinKeyerBackend::Write(uint8_t byte) {
  const TStatus written = Put(byte);
  if (written.Ok()) return true;
  if (open_) Fail(written.Code(), written.Text());
  return false;
}

bool TWinKeyerBackend::WriteWaiting() {
  const TPending next = waiting_.front();
  // Taken off the queue once written: a write that fails counts the byte as not keyed.
  if (!Write(next.byte)) return false;
  if (next.starts_unit && next.character) CharacterSent();
  waiting_.pop_front();
  TextWritten();
  // A buffered speed step 1C lasts in the keyer until a buffered 1E; the other buffered
  // commands of a text (18 n, 19 n) leave the speed alone.
  if (next.starts_unit && !next.character) {
    if (next.byte == winkeyer_command::kBufferedSpeed) step_in_keyer_ = true;
    if (next.byte == winkeyer_command::kCancelSpeed) step_in_keyer_ = false;
  }
  if (next.starts_unit) {
    unit_command_ = next.character ? 0 : next.byte;
    // Anything but a buffered command takes keying time that a tune after it waits for.
    const bool timeless = !next.character && (next.byte == winkeyer_command::kBufferedPtt ||
                                              next.byte == winkeyer_command::kKeyDownFor ||
                                              next.byte == winkeyer_command::kBufferedSpeed ||
                                              next.byte == winkeyer_command::kCancelSpeed);
    if (!timeless) key_down_.TextSent();
  } else if (unit_command_ == winkeyer_command::kBufferedPtt) {
    ptt_up_ = next.byte != 0;
  } else if (unit_command_ == winkeyer_command::kKeyDownFor) {
    key_down_.TuneSent(next.byte, line_free_at_);  // in the keyer once it has left the line
  }
  return true;
}

bool TWinKeyerBackend::RefuseTuneOverBudget() {
  const TPending& next = waiting_.front();
  if (!next.starts_unit || next.character || next.byte != winkeyer_command::kKeyDownFor ||
      waiting_.size() < 2) {
    return false;
  }
  const uint8_t seconds = waiting_[1].byte;
  const KeyerClock::time_point now = time_.Now();
  if (key_down_.Fits(seconds, now)) return false;
  // The keyer would hold more key-down than one tune, and would key it even with this program
  // gone: the tune is not sent.
  waiting_.erase(waiting_.begin(), waiting_.begin() + 2);
  const auto tenths =
      (std::chrono::duration_cast<std::chrono::milliseconds>(key_down_.Held(now)).count() + 50) /
      100;
  TKeyerReport report;
  report.kind = TKeyerReport::Kind::kRefused;
  report.log_line = "Refused a tune of " + std::to_string(seconds) + " s: the keyer holds " +
                    std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) +
                    " s of key-down already, " + std::to_string(TKeyDownBudget::kLimit.count()) +
                    " s at most";
  report_(report);
  return true;
}

void TWinKeyerBackend::CharacterSent() {
  std::vector<uint8_t> unit = {waiting_.front().byte};
  for (size_t i = 1; i < waiting_.size() && !waiting_[i].starts_unit; ++i) {
    unit.push_back(waiting_[i].byte);
  }
  hands_.Sent(unit);
}

void TWinKeyerBackend::EndMessage() {
  if (!hands_.CountsOnAir()) return;
  hands_.EndMessage(
      static_cast<size_t>(std::count_if(waiting_.begin(), waiting_.end(), [](const TPending& p) {
        return p.starts_unit && p.character;
      })));
}

void TWinKeyerBackend::Enqueue(std::initializer_list<TPending> bytes) {
  // Text for a keyer that had nothing in flight: its silence so far was that of an idle keyer.
  if (!InFlight()) quiet_from_ = time_.Now();
  waiting_.insert(waiting_.end(), bytes.begin(), bytes.end());
}

void TWinKeyerBackend::Pump() {
  // Speed commands go before text, and nothing goes within the pause after one.
  if (SendWaitingSpeed() || Held() || !speeds_waiting_.empty()) return;
  if (!SendWaitingCommands()) return;
  if (stale_query_wanted_ && HeldByXoff()) {
    // Whether the XOFF is stale: the keyer is asked (no unit is open: XOFF holds the next one).
    stale_query_wanted_ = false;
    if (!Write(kStatusRequest)) return;
    stale_query_at_ = time_.Now();
  }
  // One byte per line time: the byte before it has left the line when this one is written.
  // XOFF holds the next unit, never the rest of one that has begun.
  while (open_ && !waiting_.empty() && !HeldByXoff() && time_.Now() >= line_free_at_) {
    if (RefuseTuneOverBudget()) continue;
    if (waiting_.front().starts_unit) send_unit_past_xoff_ = false;  // one unit only
    if (!WriteWaiting()) return;
  }
}

bool TWinKeyerBackend::FinishUnit() {
  while (open_ && !waiting_.empty() && !waiting_.front().starts_unit) {
    if (!WriteWaiting()) return false;
  }
  return true;
}

void TWinKeyerBackend::ReadNow() {
  while (open_ && line_->CanRead(0).Ok()) {
    uint8_t byte = 0;
    if (const TStatus read = line_->RecvByte(0, byte); !read.Ok()) {
      // Readable but nothing to read: the device hung up (or the read failed).
      Fail(read.Code(), read.Text());
      return;
    }
    Heard();
    TakeStatus(byte);
  }
  Pump();
}

void TWinKeyerBackend::Heard() {
  quiet_from_ = time_.Now();
  probe_at_.reset();
}

bool TWinKeyerBackend::InFlight() const {
  // Text held by XOFF has its own status requests (kXoffQuery) and is not counted here.
  return !waiting_.empty() && !HeldByXoff();
}

void TWinKeyerBackend::TakeStatus(uint8_t byte) {
  const TKeyerByte said = DecodeKeyerByte(byte);
  const KeyerClock::time_point now = time_.Now();
  hands_.Take(said, now);  // the knob, the echoes
  if (said.kind != TKeyerByte::Kind::kStatus) return;
  if (said.break_in) {
    // The operator keys by hand and the keyer has emptied its buffer: the rest of a macro must
    // not resume under the paddles, and an XOFF from before does not hold. With the record of
    // what went on the air, the characters never keyed are told once the echoes are in.
    if (hands_.CountsOnAir()) {
      hands_.Dropped(DropWaiting(), now);
    } else {
      DropWaitingAndTell();
    }
    ForgetXoff();
    ForgetText();
    key_down_.KeyerEmpty();
    return;
  }
  // A status sent before the keyer took the clear buffer in still tells of the full buffer.
  if (abort_at_ && now < *abort_at_ + 2 * kByteTime) return;
  TakeDoneStatus(said.busy);
  const bool stale_looking = said.xoff && !said.busy;
  if (stale_query_at_ && now >= *stale_query_at_ + 2 * kByteTime) {
    // The first status since the request had time to answer it: an XOFF that is still there
    // while nothing is keyed is stale, and the next unit goes.
    stale_query_at_.reset();
    send_unit_past_xoff_ = stale_looking;
  } else if (stale_looking && !stale_query_at_ && !send_unit_past_xoff_) {
    stale_query_wanted_ = true;
  }
  if (!said.xoff) ForgetXoff();
  if (said.xoff && !xoff_) next_status_query_ = now + kXoffQuery;
  xoff_ = said.xoff;
}

void TWinKeyerBackend::ForgetXoff() {
  xoff_ = false;
  stale_query_wanted_ = false;
  stale_query_at_.reset();
  send_unit_past_xoff_ = false;
}

bool TWinKeyerBackend::HeldByXoff() const {
  return xoff_ && !send_unit_past_xoff_ && !waiting_.empty() && waiting_.front().starts_unit;
}

std::optional<KeyerClock::time_point> TWinKeyerBackend::Deadline() const {
  if (!open_) return std::nullopt;
  std::optional<KeyerClock::time_point> due;
  if (probe_at_) {
    due = *probe_at_ + kAnswerLimit;
  } else if (InFlight()) {
    due = std::max(quiet_from_ + kSilenceQuery, held_until_);
  }
  const auto sooner = [&due](KeyerClock::time_point when) {
    return due ? std::min(*due, when) : when;
  };
  if (const std::optional<KeyerClock::time_point> ask = DoneQueryDue()) due = sooner(*ask);
  if (const std::optional<KeyerClock::time_point> hands = hands_.Deadline()) due = sooner(*hands);
  if (!speeds_waiting_.empty() || !commands_waiting_.empty()) return sooner(held_until_);
  if (waiting_.empty()) return due;
  if (HeldByXoff()) {
    if (stale_query_wanted_) return sooner(held_until_);  // at once, or when the pause ends
    return sooner(std::max(next_status_query_, held_until_));
  }
  return sooner(std::max(line_free_at_, held_until_));
}

void TWinKeyerBackend::Tick() {
  if (!open_) return;
  if (probe_at_ && time_.Now() >= *probe_at_ + kAnswerLimit) {
    // Asked, and not a byte since: the keyer is gone, though its line may still take bytes.
    Fail(kNotAnswering, kNotAnsweringText);
    return;
  }
  if (!probe_at_ && !Held() && InFlight() && time_.Now() >= quiet_from_ + kSilenceQuery) {
    probe_at_ = time_.Now();
    if (!FinishUnit() || !Write(kStatusRequest)) return;
    // The same request answers a long XOFF.
    if (HeldByXoff()) next_status_query_ = time_.Now() + kXoffQueryRepeat;
  }
  if (!Held() && HeldByXoff() && time_.Now() >= next_status_query_) {
    next_status_query_ = time_.Now() + kXoffQueryRepeat;
    if (!FinishUnit() || !Write(kStatusRequest)) return;
  }
  if (const std::optional<KeyerClock::time_point> ask = DoneQueryDue();
      ask && !Held() && time_.Now() >= *ask) {
    AskDone();
    if (!open_) return;
  }
  hands_.Tick(time_.Now());
  Pump();
}

size_t TWinKeyerBackend::DropWaiting() {
  auto first_unit = std::find_if(waiting_.begin(), waiting_.end(),
                                 [](const TPending& p) { return p.starts_unit; });
  const size_t characters = static_cast<size_t>(std::count_if(
      first_unit, waiting_.end(), [](const TPending& p) { return p.starts_unit && p.character; }));
  waiting_.erase(first_unit, waiting_.end());
  return characters;
}

void TWinKeyerBackend::DropWaitingAndTell() {
  if (const size_t dropped = DropWaiting(); dropped > 0) {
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
  if (!open_) return;
  open_ = false;
  tuned_ = false;  // a lost line takes no key-up: the keyer's own time ends a tune
  ptt_up_ = false;
  key_down_.KeyerEmpty();
  ForgetXoff();
  speeds_waiting_.clear();
  commands_waiting_.clear();
  probe_at_.reset();
  ForgetText();
  TKeyerReport report;
  report.kind = TKeyerReport::Kind::kLineLost;
  report.error_code = code;
  report.error_text = text;
  // Text of a message being handed over now is counted with that message; text that was
  // waiting on its own is told with the loss.
  const size_t lost = DropWaiting();
  waiting_.clear();
  if (sending_text_) {
    not_keyed_ += lost;
  } else {
    report.not_keyed = lost;
  }
  // The descriptor is closed after the report. Handle() already gives -1, so a loop drops its
  // watch at the refresh after the handler that led here; nothing polls it in between.
  report_(report);
  line_->Close();
}

// The end of the text on the keyer: the moment it has keyed all the text it was given, told
// by its status bytes, for the replies that wait for it.
void TWinKeyerBackend::WhenKeyed(std::function<void()> keyed) {
  if (!open_) return;
  when_keyed_ = std::move(keyed);
}

void TWinKeyerBackend::TextWritten() {
  text_done_ = false;
  text_written_at_ = time_.Now();
  // A keyer busy with the text before it keys this byte before it can be done, and reports
  // its not-busy then: it need not be asked.
  busy_since_ = keyer_busy_;
  heard_since_ = keyer_busy_;
  status_at_ = text_written_at_;
  done_query_wanted_ = false;
  done_query_at_.reset();
}

void TWinKeyerBackend::TakeDoneStatus(bool busy) {
  const KeyerClock::time_point now = time_.Now();
  keyer_busy_ = busy;
  if (text_done_) return;
  if (busy) {
    // Whenever it was sent, the keyer reports its changes: its not-busy will follow.
    busy_since_ = true;
    heard_since_ = true;
    status_at_ = now;
  }
  // Sent before the last byte arrived, perhaps: it says nothing of the end of the text.
  if (now < text_written_at_ + 2 * kByteTime) return;
  heard_since_ = true;
  status_at_ = now;
  // A status request reaches the keyer after the last byte of the text: whatever the keyer
  // says from then on speaks for all of it.
  const bool answered = done_query_at_ && now >= *done_query_at_ + kByteTime;
  if (answered) done_query_at_.reset();
  // Not busy, having been busy since the last byte went: the keyer has keyed all it was given,
  // the tunes among it too.
  if (!busy && (busy_since_ || answered)) key_down_.KeyerEmpty();
  if (busy || !waiting_.empty()) return;
  if (busy_since_ || answered) {
    TextDone();
  } else {
    // Not busy without having been busy: the text may have been too short for the keyer to
    // tell, or the busy status was lost. The keyer is asked.
    done_query_wanted_ = true;
  }
}

void TWinKeyerBackend::TextDone() {
  text_done_ = true;
  done_query_wanted_ = false;
  done_query_at_.reset();
  if (when_keyed_) std::exchange(when_keyed_, nullptr)();
}

void TWinKeyerBackend::ForgetText() {
  when_keyed_ = nullptr;
  text_done_ = true;
  done_query_wanted_ = false;
  done_query_at_.reset();
}

std::optional<KeyerClock::time_point> TWinKeyerBackend::DoneQueryDue() const {
  if (!open_ || !when_keyed_ || text_done_ || !waiting_.empty() || probe_at_) return std::nullopt;
  KeyerClock::time_point due;
  if (done_query_at_) {
    due = *done_query_at_ + kAnswerLimit;  // its answer came too soon to be told apart
  } else if (done_query_wanted_) {
    due = text_written_at_;
  } else if (heard_since_) {
    due = status_at_ + kSilenceQuery;  // busy: asked again now and then, for a lost status
  } else {
    due = text_written_at_ + kDoneQuery;
  }
  return std::max(due, held_until_);
}

void TWinKeyerBackend::AskDone() {
  done_query_wanted_ = false;
  const KeyerClock::time_point now = time_.Now();
  if (!Write(kStatusRequest)) return;
  done_query_at_ = now;
  probe_at_ = now;  // a keyer that does not answer is lost, as with any status request
}

}  // namespace tonebridge
