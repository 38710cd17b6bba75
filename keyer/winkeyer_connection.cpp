// The WinKeyer's connection: the start-up exchange on the serial line, closing, and the
// one-command operations (speed, clear buffer, backspace, speed pot).
#include <cerrno>
#include <chrono>
#include <string>

#include "keyer/winkeyer_backend.h"

namespace tonebridge {
namespace {

constexpr auto kCommandPause = std::chrono::milliseconds(50);
constexpr int kQuietMs = 10;
constexpr auto kDrainLimit = std::chrono::seconds(1);
constexpr int kDrainMaxBytes = 256;

constexpr uint8_t kEchoByte = 0x14;
constexpr uint8_t kCancelBufferedSpeed = 0x1E;
constexpr uint8_t kSync = 0x0D;  // the specified synchronising byte
constexpr uint8_t kNoOp = 0x13;  // the protocol's no-op: completes a command waiting for bytes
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
      time_(std::move(time)) {}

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
  // The key-up goes before the host close, while the keyer is in host mode: a host that died
  // during a tune may have left the key down, and a firmware that stays in host mode after
  // 00 03 might keep it so. In standalone mode 0B is ignored, and 00 00 03 is the admin
  // calibrate (which a WinKeyer 2 or later ignores) with one byte more.
  if (TStatus written = PutBytes({kNoOp, kNoOp, kNoOp, kKeyImmediate, 0x00, 0x00, 0x03});
      !written.Ok()) {
    return written;
  }
  (void)line_->DrainOutput();  // a line that stopped shows in the reads that follow
  time_.Pause(kCommandPause);
  uint8_t ignored = 0;  // what came meanwhile (a late answer, status bytes) is not the echo
  return CollectReplies(*line_, ignored, IsAnswer);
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
    outcome.error_cause = line.ConnectCause();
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
    outcome.error_cause = line.ConnectCause();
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
    TStatus echo = RecoverHostMode();
    if (echo.Ok()) echo = EchoExchange(kNoOp, reply);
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
  if (!started.Ok()) {
    outcome.version.reset();
    return line_failed(started);
  }
  waiting_.clear();
  speeds_waiting_.clear();
  held_until_ = {};
  ForgetXoff();
  abort_at_.reset();
  step_in_keyer_ = false;
  tuned_ = false;
  quiet_from_ = time_.Now();
  probe_at_.reset();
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
  tuned_ = false;
  open_ = false;
  DropWaitingAndTell();
  speeds_waiting_.clear();
  ForgetXoff();
  if (key_up) Write(kKeyImmediate) && Write(0x00);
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
  if (!open_) {
    (void)WriteSpeedNow(speed);  // a port left by a failed echo test: the next open tells
    return;
  }
  // An immediate command in the keyer: it does not wait behind text held here, only for the
  // pause of the speed command before it.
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
  DropWaiting();
  if (speeds_waiting_.size() > 1)
    speeds_waiting_.erase(speeds_waiting_.begin(), speeds_waiting_.end() - 1);
  if (!FinishUnit() || !Write(0x0A)) return;
  // The keyer's buffer is empty now: an XOFF it reported before does not hold any more, nor do
  // the status bytes that were on their way (see TakeStatus).
  ForgetXoff();
  step_in_keyer_ = false;  // the clear buffer ends a buffered speed too
  abort_at_ = time_.Now();
  // A tune that has begun is let up as well; one still waiting was dropped with the buffer.
  KeyUp();
  tuned_ = false;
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

}  // namespace tonebridge
