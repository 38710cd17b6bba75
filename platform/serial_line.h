// The serial line as the keyer sees it: the real port (TSerialPort, over termios) and, in
// tests, a recording fake that logs every write call, drain and pause. No operation throws:
// each records a last error code and text (0 and "OK" on success), overwriting the previous one.
#pragma once

#include <cstdint>
#include <string>

namespace tonebridge {

class TSerialLine {
 public:
  virtual ~TSerialLine() = default;

  // Opens `device`; already connected: records 9992 and changes nothing.
  virtual void Connect(const std::string& device) = 0;
  // Applies the whole line setting at once (baud, data bits, parity letter, stop-bits code,
  // software and hardware flow control).
  virtual void Configure(int baud, int data_bits, char parity, int stop_bits, bool soft_flow,
                         bool hard_flow) = 0;
  virtual void SetDtr(bool on) = 0;
  virtual void SetRts(bool on) = 0;

  // One write call each: a byte, or the bytes of a string. 9994 when not connected.
  virtual void SendByte(uint8_t byte) = 0;
  virtual void SendString(const std::string& bytes) = 0;

  // True at once when bytes are buffered; otherwise waits at most `timeout_ms` for input.
  virtual bool CanRead(int timeout_ms) = 0;
  // The first buffered byte, waiting at most `timeout_ms` when there is none; 0 and an error
  // when nothing came.
  virtual uint8_t RecvByte(int timeout_ms) = 0;

  // Returns when every byte written so far has left the line, or with an error when the line
  // stopped taking bytes.
  virtual void DrainOutput() = 0;
  // If connected: discards pending input and output, lowers RTS and DTR, closes the device.
  virtual void Close() = 0;

  virtual bool Connected() const = 0;
  // The name given to the Connect that opened the device; empty while not connected.
  virtual const std::string& ConnectedDevice() const = 0;
  // The descriptor to watch for the keyer's own bytes; -1 while not connected.
  virtual int Handle() const = 0;
  virtual int LastError() const = 0;
  virtual const std::string& LastErrorDesc() const = 0;
  // One line for the operator on why the last Connect gave no line fit for a keyer (the device
  // is missing, may not be opened, is in use, or is not a terminal); empty when it opened a
  // terminal, or when the line cannot tell.
  virtual std::string ConnectCause() const { return {}; }
};

}  // namespace tonebridge
