// A model of the recording serial line (tests/platform/recording_serial_line.h) for the fuzz
// targets' keyer model: the record each call leaves, the bytes waiting to be read, a line that
// hung up or fails writes, the answers it is scripted with, and its clock. A write call on a line
// that is not connected reaches no device and is left out of the record (the targets drop such
// calls from the real record too).
#pragma once

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "keyer/keyer_backend.h"
#include "tests/platform/recording_serial_line.h"

namespace tonebridge::fuzz {

using test_support::Bytes;
using test_support::TLineCall;
using test_support::TLineRecord;
namespace line_call = test_support::line_call;

inline constexpr int kModelNotConnected = 9994;

// The texts of the few error codes the targets provoke.
inline std::string ModelErrorText(int code) {
  switch (code) {
    case 0:
      return "OK";
    case EIO:
      return "I/O error";
    case ENODEV:
      return "No such device";
    case 1001:  // the keyer's own: no answer to a status request
      return "WinKeyer not answering";
    default:
      return "error " + std::to_string(code);
  }
}

struct TModelLine {
  explicit TModelLine(KeyerClock::time_point start) : now(start) {}

  bool connected = false;
  bool hung_up = false;
  int write_error = 0;
  int error = 0;  // of the last call
  std::string device;
  std::deque<uint8_t> input;  // from the keyer, not read yet
  Bytes written;
  std::vector<std::pair<Bytes, Bytes>> answers;  // after these bytes, the keyer answers those
  KeyerClock::time_point now;
  TLineRecord record;

  void Deliver(const Bytes& bytes) { input.insert(input.end(), bytes.begin(), bytes.end()); }
  void HangUp() { hung_up = true; }
  void FailWrites(int code) { write_error = code; }

  // Connect (already connected: the connection stays), configure, DTR on, RTS off.
  void Connect(const std::string& name) {
    record.push_back(line_call::Connect(name));
    if (!connected) {
      connected = true;
      hung_up = false;
      device = name;
      input.clear();
    }
    record.push_back(line_call::Configure(1200, 8, 'N', 2, false, false));
    record.push_back(line_call::Dtr(true));
    record.push_back(line_call::Rts(false));
    error = 0;
  }

  void Close() {
    record.push_back(line_call::Close());
    connected = false;
    hung_up = false;
    device.clear();
    input.clear();
    error = 0;
  }

  // One write call of one byte; true when the line took it.
  bool Write(uint8_t byte) {
    if (!connected) {
      error = kModelNotConnected;
      return false;
    }
    record.push_back(line_call::Write(byte));
    error = hung_up ? EIO : write_error;
    if (error != 0) return false;
    written.push_back(byte);
    for (const auto& [after, reply] : answers) {
      if (written.size() >= after.size() &&
          std::equal(after.rbegin(), after.rend(), written.rbegin())) {
        Deliver(reply);
      }
    }
    return true;
  }

  // Something to read now: a byte, or a hang-up (readable, nothing to read).
  bool Readable() const { return !input.empty() || (connected && hung_up); }

  uint8_t Read() {
    const uint8_t byte = input.front();
    input.pop_front();
    record.push_back(line_call::Read(byte));
    error = 0;
    return byte;
  }

  // A read with nothing there: a wait of `wait` that finds nothing; false (and the error) when
  // the line is not there or hung up instead.
  bool Quiet(std::chrono::milliseconds wait) {
    error = !connected ? kModelNotConnected : hung_up ? EIO : 0;
    if (error != 0) return false;
    record.push_back(line_call::Quiet(wait));
    now += wait;
    return true;
  }

  void Drain() {
    record.push_back(line_call::Drain());
    error = !connected ? kModelNotConnected : hung_up ? EIO : 0;
  }

  void Pause(std::chrono::milliseconds length) {
    record.push_back(line_call::Pause(length));
    now += length;
  }

  // A pause the timer keeps: logged where it begins; the clock is the timer's to move.
  void Hold(std::chrono::milliseconds length) { record.push_back(line_call::Pause(length)); }
};

}  // namespace tonebridge::fuzz
