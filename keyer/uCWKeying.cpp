/*
 * Passes the program's calls to the backend that KeyType selects at that moment, and keeps what
 * the owner sees in step with it. Calls go down through Backend(), while a backend's news comes up
 * through Report, which updates Active or Speed before the owner hears of it. Open has to succeed
 * before text is sent: after that Active lets the calls through, and once the line is lost their
 * characters are counted instead.
 */
#include "keyer/uCWKeying.h"

#include <algorithm>
#include <chrono>

#include "keyer/host_session_file.h"
#include "keyer/keyed_text.h"
#include "platform/console.h"
#include "platform/serial_port.h"

namespace tonebridge {

TCWKeying::TCWKeying() : TCWKeying(std::make_unique<TSerialPort>(), TKeyerTime::Real()) {
  const THostSessionFiles files;
  SetHostSessionMarks({[files](const std::string& device) { return files.Present(device); },
                       // Without a marker the next open after a crash looks like one after a
                       // clean end, as it did before markers: nothing to tell the operator.
                       [files](const std::string& device) { files.Set(device).IgnoreError(); },
                       [files](const std::string& device) { files.Clear(device); }});
}

// The callbacks hold `this`, so the object must keep its address for life; the deleted copy
// operations ensure that.
TCWKeying::TCWKeying(std::unique_ptr<TSerialLine> serial, TKeyerTime time)
    : winkeyer_(
          std::move(serial), [this](std::string_view l, std::string_view v) { Trace(l, v); },
          [this](const TKeyerReport& report) { Report(report); }, std::move(time)),
      cwdaemon_([this](std::string_view l, std::string_view v) { Trace(l, v); }),
      Serial(winkeyer_.Line()),
      UDP(cwdaemon_.Socket()) {}

// Runs while the backends and DebugMode still exist, so the close can be written and traced. After
// a failed open Active is false and no host close goes out.
TCWKeying::~TCWKeying() {
  if (Active) Close();
}

TKeyerBackend& TCWKeying::Backend() {
  if (KeyType == ktWinKeyer) return winkeyer_;
  return cwdaemon_;
}

const TKeyerBackend& TCWKeying::Backend() const {
  if (KeyType == ktWinKeyer) return winkeyer_;
  return cwdaemon_;
}

void TCWKeying::Open() {
  if (Active) Close();
  lost_ = false;
  winkeyer_.SetSettings(KeyerSettings);
  winkeyer_.SetHands(KeyerHands);
  const TOpenOutcome outcome = Backend().Open(Device, Port, Speed);
  // Without an error code, ErrorCode and ErrorDesc keep the values of an earlier failure, so
  // Active alone tells whether this open worked.
  if (outcome.error_code) {
    ErrorCode = static_cast<uint16_t>(*outcome.error_code);
    ErrorDesc = outcome.error_text;
  }
  ErrorCause = outcome.error_cause;
  if (outcome.version) Version = *outcome.version;
  Active = outcome.active;
}

void TCWKeying::Close() {
  if (!Active) return;
  Backend().Close();
  Active = false;
}

// Not guarded by Active: a port left connected by a failed echo test still gets the speed.
void TCWKeying::SetSpeed(uint16_t speed) {
  Backend().SetSpeed(speed);
  Speed = speed;
}

void TCWKeying::SendText(const std::string& text) {
  if (Active) {
    // The WinKeyer backend takes Speed by reference, so a lasting speed change inside the text
    // also updates it here.
    Backend().SendText(text, Speed);
  } else if (lost_) {
    not_keyed_ += KeyedCharacters(text);
  }
}

// Forwards() is asked first, so a backend that does not forward adds nothing to the count, even
// while the line is lost.
TStatus TCWKeying::Forward(const std::string& message, size_t characters) {
  if (!Backend().Forwards()) return {};
  if (Active) return Backend().Forward(message, characters);
  if (lost_) not_keyed_ += characters;
  return {};
}

void TCWKeying::StopSending() {
  if (Active) Backend().Stop();
}

void TCWKeying::DelLastChar() {
  if (Active) Backend().Backspace();
}

void TCWKeying::EndOfMessage() {
  if (Active) Backend().EndMessage();
}

void TCWKeying::SetPotRange(uint16_t min_speed, uint16_t max_speed) {
  MinSpeed = min_speed;
  MaxSpeed = max_speed;
  if (Active) Backend().SetPotRange(min_speed, max_speed);
}

// Asks the WinKeyer whatever KeyType and Active say. The low six bits of the reply are added to
// MinSpeed: 5 and a reading of 20 give 25.
uint16_t TCWKeying::WinKeyerGetPotSpeed() {
  return winkeyer_.GetPotSpeed(MinSpeed);
}

int TCWKeying::Handle() const {
  return Active ? Backend().Handle() : -1;
}

void TCWKeying::ReadNow() {
  if (Active) Backend().ReadNow();
}

std::optional<KeyerClock::time_point> TCWKeying::Deadline() const {
  if (!Active) return std::nullopt;
  return Backend().Deadline();
}

void TCWKeying::Tick() {
  if (Active) Backend().Tick();
}

size_t TCWKeying::TakeNotKeyed() {
  // Both backends are asked, so characters refused before a change of KeyType still count.
  const size_t count = not_keyed_ + winkeyer_.TakeNotKeyed() + cwdaemon_.TakeNotKeyed();
  not_keyed_ = 0;
  return count;
}

void TCWKeying::Trace(std::string_view label, std::string_view value) const {
  if (DebugMode) WriteStdoutLine(std::string(label) + std::string(value));
}

void TCWKeying::Report(const TKeyerReport& report) {
  // State changes before OnReport runs, so the owner sees Active false. The WinKeyer backend
  // closes its port after this returns, so the handler must not reopen it from here.
  if (report.kind == TKeyerReport::Kind::kLineLost) {
    Active = false;
    lost_ = true;
  }
  // Stored directly, since SetSpeed would write a speed command back to the keyer.
  if (report.kind == TKeyerReport::Kind::kSpeed) Speed = report.speed;
  if (OnReport) OnReport(report);
}

void TCWKeying::SendCwdaemonText(const std::string& text) {
  if (Active) {
    Backend().SendCwdaemonText(text, Speed);
  } else if (lost_) {
    // Split as the WinKeyer backend splits it, so speed steps and other units that are no
    // character are not counted.
    const std::vector<TWinKeyerUnit> units = CwdaemonTextUnits(text, Speed);
    not_keyed_ += static_cast<size_t>(std::count_if(
        units.begin(), units.end(), [](const TWinKeyerUnit& unit) { return unit.character; }));
  }
}

void TCWKeying::QueueKeyerCommand(const std::vector<uint8_t>& bytes) {
  if (Active) Backend().QueueKeyerCommand(bytes);
}

void TCWKeying::SendKeyerCommand(const std::vector<uint8_t>& bytes) {
  if (Active) Backend().SendKeyerCommand(bytes);
}

void TCWKeying::WhenKeyed(std::function<void()> keyed) {
  if (Active) Backend().WhenKeyed(std::move(keyed));
}

void TCWKeying::ForgetWhenKeyed() {
  // Open or not, and whichever backend is chosen now: no watch is left behind.
  winkeyer_.ForgetWhenKeyed();
  cwdaemon_.ForgetWhenKeyed();
}

bool TCWKeying::WatchingKeyed() const {
  return Active && Backend().WatchingKeyed();
}

void TCWKeying::Tune(uint8_t seconds) {
  if (Active) Backend().Tune(seconds);
}

void TCWKeying::KeyUp() {
  if (Active) Backend().KeyUp();
}

}  // namespace tonebridge
