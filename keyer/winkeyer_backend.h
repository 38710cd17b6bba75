// The WinKeyer backend: a WinKeyer USB on a serial line, which it owns. Opening runs the
// start-up exchange (synchronising bytes, echo test, host open, firmware version, speed);
// text goes out upper-cased with '+'/'-' as buffered speed steps and eleven punctuation marks
// as merged letter pairs, every byte in a write call of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "keyer/keyer_backend.h"
#include "platform/serial_line.h"

namespace tonebridge {

class TWinKeyerBackend final : public TKeyerBackend {
 public:
  TWinKeyerBackend(std::unique_ptr<TSerialLine> line, TraceSink trace, ReportSink report,
                   TKeyerTime time);

  // The start-up exchange on `device`; `port` is not used. Active when the keyer answered the
  // echo test. A port that a failed echo test left connected is used again for the same device.
  TOpenOutcome Open(const std::string& device, const std::string& port, uint16_t speed) override;
  // Host close, the output drained, the port closed.
  void Close() override;
  // '+' and '-' change `speed` for good (16-bit arithmetic wraps).
  void SendText(const std::string& text, uint16_t& speed) override;
  // Clear buffer: the keyer stops sending and drops what it holds.
  void Stop() override;
  // Acts on the port whether or not it is connected.
  void SetSpeed(uint16_t speed) override;
  void Backspace();
  void SetupPot(uint16_t min_speed, uint16_t max_speed);
  // `min_speed` plus the speed pot's reading (the low six bits of its 10xxxxxx answer).
  uint16_t GetPotSpeed(uint16_t min_speed);

  TSerialLine& Line() { return *line_; }

 private:
  void Send(uint8_t byte);

  std::unique_ptr<TSerialLine> line_;
  TraceSink trace_;
  ReportSink report_;
  TKeyerTime time_;
};

}  // namespace tonebridge
