/*
 * Plays both the port and the keyer at its far end, wholly in memory. A write is logged, then
 * checked against the connection state, then added to `written_`, whose tail is compared with the
 * scripted answers; matching replies go to `pending_`, which RecvByte empties from the front. Time
 * is the counter `now_`, moved by the pauses and empty waits instead of sleeping. An eventfd
 * mirrors whether a reader would find something, so each change to `pending_` or `hung_up_` has to
 * be followed by UpdateHandle before control returns to the caller.
 */
#include "tests/keyer/recording_serial_line.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "platform/os_error.h"

namespace tonebridge::test_support {
namespace {

std::string Hex(const Bytes& bytes) {
  std::string text;
  for (const uint8_t b : bytes) {
    // Room for a space, two digits and the terminating null: 0x0D becomes " 0D", and a uint8_t
    // never needs a third digit.
    char digits[4];
    std::snprintf(digits, sizeof digits, " %02X", b);
    text += digits;
  }
  return text;
}

std::string Ms(int64_t ms) {
  return " " + std::to_string(ms) + " ms";
}

std::string DescribeCall(const TLineCall& call) {
  using Kind = TLineCall::Kind;
  switch (call.kind) {
    case Kind::kConnect:
      return "Connect " + call.text;
    case Kind::kConfigure:
      return "Configure " + call.text;
    case Kind::kDtr:
      return call.value != 0 ? "Dtr on" : "Dtr off";
    case Kind::kRts:
      return call.value != 0 ? "Rts on" : "Rts off";
    case Kind::kWrite:
      return "Write" + Hex(call.bytes);
    case Kind::kRead:
      return "Read" + Hex(call.bytes);
    case Kind::kQuiet:
      return "Quiet" + Ms(call.value);
    case Kind::kDrain:
      return "Drain";
    case Kind::kClose:
      return "Close";
    case Kind::kPause:
      return "Pause" + Ms(call.value);
  }
  // Reached only by a value outside the enumerators, since every kind returns from the switch.
  return "?";
}

}  // namespace

namespace line_call {
using Kind = TLineCall::Kind;
TLineCall Connect(const std::string& device) {
  return {Kind::kConnect, {}, device, 0};
}
TLineCall Configure(int baud, int data_bits, char parity, int stop_bits, bool soft_flow,
                    bool hard_flow) {
  // The line and the expected tables both build their entry here, so the settings text matches
  // exactly: 1200, 8, 'N', 2 without flow control gives "1200 8 N 2". Parity goes through
  // std::string(1, parity) because std::to_string would print the character's number.
  return {Kind::kConfigure,
          {},
          std::to_string(baud) + " " + std::to_string(data_bits) + " " + std::string(1, parity) +
              " " + std::to_string(stop_bits) + (soft_flow ? " xon/xoff" : "") +
              (hard_flow ? " rts/cts" : ""),
          0};
}
TLineCall Dtr(bool on) {
  return {Kind::kDtr, {}, {}, on ? 1 : 0};
}
TLineCall Rts(bool on) {
  return {Kind::kRts, {}, {}, on ? 1 : 0};
}
TLineCall WriteBytes(Bytes bytes) {
  return {Kind::kWrite, std::move(bytes), {}, 0};
}
TLineCall Read(uint8_t byte) {
  return {Kind::kRead, {byte}, {}, 0};
}
TLineCall Quiet(std::chrono::milliseconds wait) {
  return {Kind::kQuiet, {}, {}, wait.count()};
}
TLineCall Drain() {
  return {Kind::kDrain, {}, {}, 0};
}
TLineCall Close() {
  return {Kind::kClose, {}, {}, 0};
}
TLineCall Pause(std::chrono::milliseconds length) {
  return {Kind::kPause, {}, {}, length.count()};
}
}  // namespace line_call

std::string Describe(const TLineRecord& record) {
  std::string text;
  for (const TLineCall& call : record) text += DescribeCall(call) + "\n";
  return text;
}

// The clock starts an hour after its epoch, so Now is later than a default-made time_point. The
// eventfd is non-blocking, so a read while its counter is 0 returns an error rather than hanging
// the test.
TRecordingSerialLine::TRecordingSerialLine()
    : now_(KeyerClock::time_point() + std::chrono::hours(1)),
      event_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

TRecordingSerialLine::~TRecordingSerialLine() {
  if (event_fd_ >= 0) ::close(event_fd_);
}

// A script stays after it has matched, and several may match the same write; their replies then
// queue in the order they were added.
void TRecordingSerialLine::Answer(Bytes after, Bytes reply) {
  scripts_.push_back({std::move(after), std::move(reply)});
}

void TRecordingSerialLine::Deliver(const Bytes& bytes) {
  Queue(bytes);
}

void TRecordingSerialLine::FailWrites(int error) {
  write_error_ = error;
}

void TRecordingSerialLine::HangUp() {
  // Bytes already in `pending_` are kept and are still handed out before a read reports the
  // hang-up; Unplug is the variant that drops them.
  hung_up_ = true;
  UpdateHandle();
}

void TRecordingSerialLine::Unplug() {
  pending_.clear();  // what the keyer had not sent yet never comes
  HangUp();
  absent_ = true;
}

void TRecordingSerialLine::Plug() {
  absent_ = false;
}

void TRecordingSerialLine::AtWrite(size_t count, std::function<void()> act) {
  // A count of 1 means the next write that succeeds; writes that fail return before the countdown
  // and are not counted.
  writes_to_act_ = count;
  act_ = std::move(act);
}

TKeyerTime TRecordingSerialLine::Time() {
  return {
      [this](std::chrono::milliseconds length) {
        record_.push_back(line_call::Pause(length));
        now_ += length;
      },
      [this] { return now_; },
      [this](std::chrono::milliseconds length) { record_.push_back(line_call::Pause(length)); }};
}

void TRecordingSerialLine::AdvanceTo(KeyerClock::time_point when) {
  now_ = std::max(now_, when);
}

TLineRecord TRecordingSerialLine::TakeRecord() {
  TLineRecord taken;
  // Swapping with an empty vector guarantees that `record_` is empty afterwards, which a plain
  // move does not promise.
  taken.swap(record_);
  return taken;
}

namespace {

// A call that needs the device open: 9 "Bad file number" while none is, as on a real port.
TStatus OpenDeviceStatus(bool connected) {
  // Only the connection counts here: after a hang-up, Configure, SetDtr and SetRts still succeed,
  // while writes and drains fail with EIO.
  return connected ? TStatus() : TStatus::Error(EBADF);
}

}  // namespace

TStatus TRecordingSerialLine::Connect(const std::string& device) {
  record_.push_back(line_call::Connect(device));
  // The attempt is already in the record, whatever its outcome. An unplugged line still counts as
  // connected until Close, so a reconnect without Close fails here and does not get as far as
  // ENOENT.
  if (connected_) return TStatus::Error(kErrAlreadyOwned);
  if (absent_) return TStatus::Error(ENOENT);
  connected_ = true;
  hung_up_ = false;
  device_ = device;
  // Bytes delivered before the connect are dropped, but `written_` and the scripts carry over, so
  // a match can span two connections.
  pending_.clear();
  UpdateHandle();
  return {};
}

TStatus TRecordingSerialLine::Configure(int baud, int data_bits, char parity, int stop_bits,
                                        bool soft_flow, bool hard_flow) {
  record_.push_back(line_call::Configure(baud, data_bits, parity, stop_bits, soft_flow, hard_flow));
  return OpenDeviceStatus(connected_);
}

TStatus TRecordingSerialLine::SetDtr(bool on) {
  record_.push_back(line_call::Dtr(on));
  return OpenDeviceStatus(connected_);
}

TStatus TRecordingSerialLine::SetRts(bool on) {
  record_.push_back(line_call::Rts(on));
  return OpenDeviceStatus(connected_);
}

TStatus TRecordingSerialLine::SendByte(uint8_t byte) {
  return Write({byte});
}

TStatus TRecordingSerialLine::SendString(const std::string& bytes) {
  return Write(Bytes(bytes.begin(), bytes.end()));
}

TStatus TRecordingSerialLine::Write(const Bytes& bytes) {
  // Logged before the checks, so a refused write shows in the record but adds nothing to
  // `written_` and triggers no answer.
  record_.push_back(line_call::WriteBytes(bytes));
  if (!connected_) return TStatus::Error(kErrNotConnected);
  if (hung_up_) return TStatus::Error(EIO);
  if (write_error_ != 0) return TStatus::Error(write_error_);
  written_.insert(written_.end(), bytes.begin(), bytes.end());
  // The tail is compared backwards from the last byte, once per write call. With `after` 00 04 14
  // sent as three single bytes, the first two calls match nothing and the third queues the reply.
  // The size test comes first to keep std::equal from running past the start of `written_`.
  for (const Script& script : scripts_) {
    if (written_.size() >= script.after.size() &&
        std::equal(script.after.rbegin(), script.after.rend(), written_.rbegin())) {
      Queue(script.reply);
    }
  }
  // This runs after the replies are queued, so an Unplug from `act` also discards the answer to
  // this very write, though the write itself still reports success.
  if (act_ && --writes_to_act_ == 0) {
    // Moved to a local and cleared before the call, so that `act` can arm another AtWrite or write
    // again without overwriting or rerunning the function being executed.
    const std::function<void()> act = std::move(act_);
    act_ = nullptr;
    act();
  }
  return {};
}

void TRecordingSerialLine::Wait(int timeout_ms) {
  // A timeout of 0 or less is a mere poll: no entry and no clock movement, though the caller still
  // gets ETIMEDOUT.
  if (timeout_ms <= 0) return;
  const std::chrono::milliseconds wait(timeout_ms);
  record_.push_back(line_call::Quiet(wait));
  now_ += wait;
}

TStatus TRecordingSerialLine::CanRead(int timeout_ms) {
  // A hang-up counts as readable, as poll would show it, so that the reader goes on to RecvByte
  // and meets the EIO there.
  if (!pending_.empty() || (connected_ && hung_up_)) return {};
  if (!connected_) return TStatus::Error(kErrNotConnected);
  Wait(timeout_ms);
  return TStatus::Error(ETIMEDOUT);
}

TStatus TRecordingSerialLine::RecvByte(int timeout_ms, uint8_t& byte) {
  byte = 0;
  // Waiting bytes come before the state checks, so what arrived ahead of a hang-up is read first.
  // On the failing paths below, `byte` stays 0.
  if (!pending_.empty()) {
    byte = pending_.front();
    pending_.pop_front();
    UpdateHandle();
    record_.push_back(line_call::Read(byte));
    return {};
  }
  if (!connected_) return TStatus::Error(kErrNotConnected);
  if (hung_up_) return TStatus::Error(EIO);
  Wait(timeout_ms);
  return TStatus::Error(ETIMEDOUT);
}

TStatus TRecordingSerialLine::DrainOutput() {
  record_.push_back(line_call::Drain());
  if (!connected_) return TStatus::Error(kErrNotConnected);
  return hung_up_ ? TStatus::Error(EIO) : TStatus();
}

void TRecordingSerialLine::Close() {
  record_.push_back(line_call::Close());
  // `absent_` is left alone: after an Unplug, closing does not bring the device back, and Connect
  // fails until Plug.
  connected_ = false;
  hung_up_ = false;
  device_.clear();
  pending_.clear();
  UpdateHandle();
}

void TRecordingSerialLine::Queue(const Bytes& bytes) {
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
  UpdateHandle();
}

void TRecordingSerialLine::UpdateHandle() {
  const bool readable = !pending_.empty() || hung_up_;
  // Only a change of state touches the eventfd, which keeps its counter at 0 or 1. With two bytes
  // waiting, reading the first changes nothing here; reading the second takes the counter back to
  // 0 with a single read.
  if (readable == readable_ || event_fd_ < 0) return;
  uint64_t value = 1;
  ssize_t n = -1;
  do {
    n = readable ? ::write(event_fd_, &value, sizeof value)
                 : ::read(event_fd_, &value, sizeof value);
  } while (n < 0 && errno == EINTR);
  readable_ = readable;
}

}  // namespace tonebridge::test_support
