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
// buffer, host close, status request) never wait. A line that fails after the open (hang-up,
// read or write error) is closed and reported through the report sink.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "keyer/keyer_backend.h"
#include "keyer/winkeyer_dialect.h"
#include "platform/serial_line.h"

namespace tonebridge {

class TWinKeyerBackend final : public TKeyerBackend {
 public:
  // One byte's time on the line: a start bit, 8 data bits and 2 stop bits at 1200 baud.
  static constexpr std::chrono::microseconds kByteTime{9167};
  // Text that may wait here; the rest of a message past it is refused and counted.
  static constexpr size_t kMaxWaiting = 64 * 1024;
  // XOFF for this long with text waiting: ask for the status (a status byte can be lost) ...
  static constexpr std::chrono::seconds kXoffQuery{2};
  // ... and again this often until it clears.
  static constexpr std::chrono::seconds kXoffQueryRepeat{1};

  TWinKeyerBackend(std::unique_ptr<TSerialLine> line, TraceSink trace, ReportSink report,
                   TKeyerTime time);

  // The start-up exchange on `device`; `port` is not used. Active when the keyer answered the
  // echo test. A port that a failed echo test left connected is used again for the same device.
  // A hang-up or a read or write error during the exchange fails it with that error.
  TOpenOutcome Open(const std::string& device, const std::string& port, uint16_t speed) override;
  // Host close at once (waiting text is dropped and reported), the output drained, the port
  // closed.
  void Close() override;
  // '+' and '-' change `speed` for good (16-bit arithmetic wraps). The bytes go out paced,
  // after any text still waiting; the first byte on a quiet line goes at once.
  void SendText(const std::string& text, uint16_t& speed) override;
  // Clear buffer, at once: the keyer stops sending; text waiting here is dropped.
  void Stop() override;
  // Acts on the port whether or not it is connected; does not wait for text.
  void SetSpeed(uint16_t speed) override;
  void Backspace();
  void SetupPot(uint16_t min_speed, uint16_t max_speed);
  // `min_speed` plus the speed pot's reading (the low six bits of its 10xxxxxx answer).
  uint16_t GetPotSpeed(uint16_t min_speed);
  // The cwdaemon dialect: `units` queued after any text still waiting, paced like text; and
  // one immediate command, written at once (after the rest of a unit already begun). Both do
  // nothing while not open; units refused count as not keyed.
  void SendUnits(const std::vector<TWinKeyerUnit>& units);
  void SendCommand(const std::vector<uint8_t>& bytes);

  int Handle() const override;
  void ReadNow() override;
  std::optional<KeyerClock::time_point> Deadline() const override;
  void Tick() override;
  size_t TakeNotKeyed() override;

  TSerialLine& Line() { return *line_; }
  // What the keyer said last: XOFF, and how many bytes wait here.
  bool Xoff() const { return xoff_; }
  size_t Waiting() const { return waiting_.size(); }

 private:
  // One byte of text waiting. A unit (a character, a merge 1B x y, a speed step 1C n) is never
  // split on the wire by a command: the keyer would read the command as the unit's parameter.
  struct TPending {
    uint8_t byte;
    bool as_string;  // handed to the port as a one-byte string (letters), else as a byte
    bool starts_unit;
    bool character;  // the unit is a keyed character (not a speed step)
  };

  // Writes one byte, or a one-byte string, now; false when the line failed (then reported).
  bool Write(uint8_t byte, bool as_string = false);
  void Enqueue(std::initializer_list<TPending> bytes);
  void Pump();
  // Writes the rest of a unit whose first byte is out, at once: before a command, nothing of
  // a unit may still be waiting.
  bool FinishUnit();
  void TakeStatus(uint8_t byte);
  // Drops the waiting units (not the rest of one already started); gives their characters.
  size_t DropWaiting();
  // The same for a drop nobody asked for: its characters are reported as not keyed.
  void DropWaitingAndTell();
  void Fail(int code, const std::string& text);

  std::unique_ptr<TSerialLine> line_;
  TraceSink trace_;
  ReportSink report_;
  TKeyerTime time_;

  bool open_ = false;          // host mode, from a successful open until close or failure
  bool sending_text_ = false;  // inside SendText: text lost now is counted with the message
  std::deque<TPending> waiting_;
  KeyerClock::time_point line_free_at_{};  // the last byte written has had its line time
  bool xoff_ = false;
  KeyerClock::time_point next_status_query_{};
  size_t not_keyed_ = 0;
};

}  // namespace tonebridge
