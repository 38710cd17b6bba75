// A serial line over termios. It never throws: every operation that can fail returns its status
// (the OS error number and its text, or the port's own codes of os_error.h). The object owns its
// descriptor, and the device while it is connected: one program per keyer (see Connect).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/serial_line.h"

namespace tonebridge {

// The path Connect opens: "COMn" (any case, n from 1) gives /dev/ttyS(n-1); others unchanged.
std::string SerialDevicePath(const std::string& device);

// The time one character takes on a line of `baud` with `data_bits`, a parity bit or none and
// one or two stop bits, with its start bit, to the microsecond above: 9167 µs at 1200 baud 8N2.
std::chrono::microseconds CharacterTime(int baud, int data_bits, bool parity, bool two_stop_bits);

class TSerialPort final : public TSerialLine {
 public:
  TSerialPort() = default;
  ~TSerialPort() override;  // closes the device as Close does
  TSerialPort(const TSerialPort&) = delete;
  TSerialPort& operator=(const TSerialPort&) = delete;

  // Opens `device` read-write and non-blocking (no controlling tty, close-on-exec, without
  // waiting for a carrier). "COMn" (any case, n from 1) opens /dev/ttyS(n-1). The device is
  // taken for this object alone: an exclusive flock on it (which holds against root too) and
  // the terminal's exclusive mode (TIOCEXCL: no other open, except by root). A device that
  // another program holds gives 16 "Device or resource busy" and is let go untouched: nothing
  // is written, flushed or changed on it. On success raises DTR and RTS and discards pending
  // input and output. Already connected: 9992, and nothing changes.
  TStatus Connect(const std::string& device) override;

  // Applies the whole line setting at once: raw, VMIN 1, CREAD|CLOCAL|HUPCL, data bits, parity
  // 'N'/'E'/'O', two stop bits for any non-zero stop code, flow control as asked.
  TStatus Configure(int baud, int data_bits, char parity, int stop_bits, bool soft_flow,
                    bool hard_flow) override;

  // Reads the modem lines, changes one, writes them back. On a terminal without modem lines
  // (a pseudo-terminal, a virtual port) the change counts as a success.
  TStatus SetDtr(bool on) override;
  TStatus SetRts(bool on) override;

  // Writes the bytes whole, waiting while the line has no room (retrying short writes and
  // EINTR); 9994 when not connected. Gives up after 2 s in which the line took no byte, with
  // 9997; a device that has gone gives its OS error (5 "I/O error" for a hang-up).
  TStatus SendByte(uint8_t byte) override;
  TStatus SendString(const std::string& bytes) override;

  // Success at once when bytes are buffered; otherwise waits at most `timeout_ms` for input
  // (110 when none came). A hung-up device counts as readable: its read then fails at once.
  TStatus CanRead(int timeout_ms) override;
  // The first buffered byte; first moves what the device has waiting into the buffer, waiting
  // at most `timeout_ms` when there is none. `byte` is 0 and the status an error when nothing
  // came (110 on a time-out, 5 when the device has gone).
  TStatus RecvByte(int timeout_ms, uint8_t& byte) override;

  // Returns when the kernel's output queue is empty (at once on a pseudo-terminal); 9997 when
  // it has not shrunk for 2 s. The device's own small transmit buffer is not waited for: its
  // bytes still leave before anything written later.
  TStatus DrainOutput() override;

  // If connected: discards pending input and output, lowers RTS and DTR, closes the device.
  void Close() override;

  bool Connected() const override { return fd_ >= 0; }
  // The name given to the Connect that opened the device; empty while not connected.
  const std::string& ConnectedDevice() const override { return connected_device_; }
  int Handle() const override { return fd_; }
  // The open's error, EBUSY for a device another program holds, ENOTTY for a file that opened
  // but is no terminal; 0 when the last Connect opened a terminal.
  int ConnectFailure() const override { return connect_failure_; }

 private:
  TStatus SetModemLine(int line, bool on);
  void DiscardPending();  // input, and output not yet transmitted

  int fd_ = -1;
  std::string connected_device_;
  int connect_failure_ = 0;
  // The time of one character on the line as Configure set it: how often a drain looks at the
  // output queue. Until then, that of 1200 baud 8N2.
  std::chrono::microseconds byte_time_ = CharacterTime(1200, 8, false, true);
  std::vector<uint8_t> buffer_;  // bytes read from the device, not yet handed out
  size_t buffer_pos_ = 0;
};

}  // namespace tonebridge
