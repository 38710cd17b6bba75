// A serial line for keyer tests that touches no device. It logs, in one ordered record, every
// call that reaches the wire: connect, configure, the modem lines, each write call with its
// bytes (so the record shows write boundaries), each byte read, each wait that found nothing,
// each drain and close, and each pause of the keyer time it hands out. The keyer on the other
// end answers as scripted; writes can be made to fail and the line to hang up.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "keyer/keyer_time.h"
#include "platform/serial_line.h"

namespace tonebridge::test_support {

using Bytes = std::vector<uint8_t>;

// One entry of the record. Tests write the expected record as a table of the makers below:
// {Write(0x0D), Write(0x0D), Pause(50ms), Drain()}.
struct TLineCall {
  enum class Kind {
    kConnect,
    kConfigure,
    kDtr,
    kRts,
    kWrite,
    kRead,
    kQuiet,
    kDrain,
    kClose,
    kPause
  };
  Kind kind = Kind::kDrain;
  Bytes bytes;        // kWrite: the bytes of the one write call; kRead: the byte handed out
  std::string text;   // kConnect: the device; kConfigure: the settings
  int64_t value = 0;  // kDtr, kRts: 1 on, 0 off; kQuiet, kPause: milliseconds
  bool operator==(const TLineCall&) const = default;
};
using TLineRecord = std::vector<TLineCall>;

namespace line_call {
TLineCall Connect(const std::string& device);
TLineCall Configure(int baud, int data_bits, char parity, int stop_bits, bool soft_flow,
                    bool hard_flow);
TLineCall Dtr(bool on);
TLineCall Rts(bool on);
// One write call and the bytes it carried (SendByte and SendString alike).
TLineCall WriteBytes(Bytes bytes);
template <typename... Byte>
TLineCall Write(Byte... bytes) {
  return WriteBytes(Bytes{static_cast<uint8_t>(bytes)...});
}
// A byte that RecvByte handed out.
TLineCall Read(uint8_t byte);
// A CanRead or RecvByte that waited `wait` (more than 0) and found nothing.
TLineCall Quiet(std::chrono::milliseconds wait);
TLineCall Drain();
TLineCall Close();
// A pause of the keyer time that the line handed out.
TLineCall Pause(std::chrono::milliseconds length);
}  // namespace line_call

// One entry a line ("Write 1B", "Pause 50 ms"), for comparisons whose failures show a diff.
std::string Describe(const TLineRecord& record);

class TRecordingSerialLine final : public TSerialLine {
 public:
  TRecordingSerialLine();
  ~TRecordingSerialLine() override;
  TRecordingSerialLine(const TRecordingSerialLine&) = delete;
  TRecordingSerialLine& operator=(const TRecordingSerialLine&) = delete;

  // The keyer answers `reply` every time the bytes written so far end with `after`, whatever
  // the write boundaries; the answer waits to be read.
  void Answer(Bytes after, Bytes reply);
  // The keyer answers nothing any more.
  void ClearAnswers() { scripts_.clear(); }
  // The keyer sends `bytes` unasked (status, speed pot); they wait to be read.
  void Deliver(const Bytes& bytes);
  // From now on every write call is logged but takes nothing and fails with `error` (0: writes
  // work again).
  void FailWrites(int error);
  // The other end has gone: reads see a hang-up (readable at once, then 0 with 5 "I/O error"),
  // writes and drains fail with 5.
  void HangUp();
  // The keyer is unplugged: what it had still to send is lost, the line hangs up, and a connect
  // finds no device (the calls after it fail with 9 "Bad file number", as on a real port) until
  // Plug().
  void Unplug();
  void Plug();
  // Runs `act` once, right after the `count`-th write call from now has taken its bytes (an
  // unplug at a chosen byte of an exchange). One at a time; a new one replaces the last.
  void AtWrite(size_t count, std::function<void()> act);

  // The keyer time to build the keyer with: Pause logs its length and moves Now on by it. Hold
  // (a pause the front-end's loop keeps) logs its length as a pause where it begins, and leaves
  // the clock alone: the test moves it, as the loop's time passing.
  // REQUIRES: the line outlives every copy.
  TKeyerTime Time();
  KeyerClock::time_point Now() const { return now_; }
  // Moves the clock on to `when` (never back), as time passing outside any pause; not logged.
  void AdvanceTo(KeyerClock::time_point when);

  const TLineRecord& Record() const { return record_; }
  // The record so far; the next one starts empty.
  TLineRecord TakeRecord();
  // Every byte written since the start, in order.
  const Bytes& Written() const { return written_; }

  TStatus Connect(const std::string& device) override;
  TStatus Configure(int baud, int data_bits, char parity, int stop_bits, bool soft_flow,
                    bool hard_flow) override;
  TStatus SetDtr(bool on) override;
  TStatus SetRts(bool on) override;
  TStatus SendByte(uint8_t byte) override;
  TStatus SendString(const std::string& bytes) override;
  TStatus CanRead(int timeout_ms) override;
  TStatus RecvByte(int timeout_ms, uint8_t& byte) override;
  TStatus DrainOutput() override;
  void Close() override;
  bool Connected() const override { return connected_; }
  const std::string& ConnectedDevice() const override { return device_; }
  // An eventfd that is readable while bytes wait or the line has hung up; -1 while closed.
  int Handle() const override { return connected_ ? event_fd_ : -1; }

 private:
  struct Script {
    Bytes after;
    Bytes reply;
  };
  TStatus Write(const Bytes& bytes);
  void Wait(int timeout_ms);
  void Queue(const Bytes& bytes);
  void UpdateHandle();

  TLineRecord record_;
  Bytes written_;
  std::vector<Script> scripts_;
  std::deque<uint8_t> pending_;  // bytes from the keyer, not read yet
  KeyerClock::time_point now_;
  int event_fd_ = -1;
  bool readable_ = false;  // the eventfd's state
  bool connected_ = false;
  bool hung_up_ = false;
  bool absent_ = false;
  size_t writes_to_act_ = 0;
  std::function<void()> act_;
  int write_error_ = 0;
  std::string device_;
};

}  // namespace tonebridge::test_support
