// The serial line as the keyer sees it: the real port (TSerialPort, over termios) and, in
// tests, a recording fake that logs every write call, drain and pause. No operation throws:
// each one that can fail returns its status (the OS error number and its text, or the port's
// own codes of os_error.h).
#pragma once

#include <cstdint>
#include <string>

#include "platform/status.h"

namespace tonebridge {

class TSerialLine {
 public:
  virtual ~TSerialLine() = default;

  // Opens `device`; already connected: 9992, and nothing changes.
  virtual TStatus Connect(const std::string& device) = 0;
  // Applies the whole line setting at once (baud, data bits, parity letter, stop-bits code,
  // software and hardware flow control).
  virtual TStatus Configure(int baud, int data_bits, char parity, int stop_bits, bool soft_flow,
                            bool hard_flow) = 0;
  virtual TStatus SetDtr(bool on) = 0;
  virtual TStatus SetRts(bool on) = 0;

  // One write call each: a byte, or the bytes of a string. 9994 when not connected.
  virtual TStatus SendByte(uint8_t byte) = 0;
  virtual TStatus SendString(const std::string& bytes) = 0;

  // Success at once when bytes are buffered or the line has hung up (the read then tells);
  // otherwise waits at most `timeout_ms` for input: 110 "Connection timed out" when none came.
  virtual TStatus CanRead(int timeout_ms) = 0;
  // Sets `byte` to the first buffered byte, waiting at most `timeout_ms` when there is none;
  // when nothing came, `byte` is 0 and the status says why (110 on a time-out).
  virtual TStatus RecvByte(int timeout_ms, uint8_t& byte) = 0;

  // Returns when every byte written so far has left the line, or with an error when the line
  // stopped taking bytes.
  virtual TStatus DrainOutput() = 0;
  // If connected: discards pending input and output, lowers RTS and DTR, closes the device.
  // It cannot fail: the device is let go whatever the system says.
  virtual void Close() = 0;

  virtual bool Connected() const = 0;
  // The name given to the Connect that opened the device; empty while not connected.
  virtual const std::string& ConnectedDevice() const = 0;
  // The descriptor to watch for the keyer's own bytes; -1 while not connected.
  virtual int Handle() const = 0;
  // Why the last Connect gave no line fit for use, as an OS error number: the device is missing
  // or may not be opened (the open's error), is in use by another program (EBUSY), or opened
  // but is no terminal (ENOTTY, while Connect itself succeeded). 0 when it opened a terminal,
  // or when the line cannot tell.
  virtual int ConnectFailure() const { return 0; }
};

}  // namespace tonebridge
