// The WinKeyer's serial line as the backend's parts share it: the port, the keyer's time, the
// host session on it (from a successful open until the close or the line's failure) and the
// line's schedule. At most one byte is in flight: a byte written moves the time the line is
// free again on by one byte time, so that text goes out paced and nothing sits in the OS queue
// where no abort could reach it.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>

#include "keyer/byte_time.h"
#include "keyer/keyer_time.h"
#include "platform/serial_line.h"
#include "platform/status.h"

namespace tonebridge {

class TWinKeyerLine {
 public:
  // One byte's time on the line: a start bit, 8 data bits and 2 stop bits at 1200 baud.
  static constexpr std::chrono::microseconds kByteTime = kLineByteTime;
  // The pause after a command while no session runs (the open's exchange, the pot query).
  static constexpr std::chrono::milliseconds kCommandPause{50};
  // Hears of a write that failed: the session ends (it is over already when it was not running).
  using FailureSink = std::function<void(const TStatus& failed)>;

  TWinKeyerLine(std::unique_ptr<TSerialLine> line, TKeyerTime time, FailureSink failed);

  TSerialLine& Serial() { return *line_; }
  const TSerialLine& Serial() const { return *line_; }
  KeyerClock::time_point Now() const { return time_.Now(); }
  void Pause(std::chrono::milliseconds length) const { time_.Pause(length); }
  // A pause kept by the front-end's loop, not here (see TKeyerTime::Hold).
  void Hold(std::chrono::milliseconds length) const {
    if (time_.Hold) time_.Hold(length);
  }

  // Host mode on this line: from a successful open until the close or the line's failure.
  bool InSession() const { return session_; }
  void SetSession(bool running) { session_ = running; }

  // The schedule starts afresh: the line is free now.
  void StartSchedule() { free_at_ = Now(); }
  // When the last byte written has had its line time.
  KeyerClock::time_point FreeAt() const { return free_at_; }

  // Writes one byte now; the line's status. A byte written moves the line's schedule on; a
  // failure is only returned.
  TStatus Put(uint8_t byte);
  // Put for each of `bytes`, up to the first that fails.
  TStatus PutBytes(std::initializer_list<uint8_t> bytes);
  // Put; false when the line failed, which the failure sink hears of.
  bool Write(uint8_t byte);
  // The speed command while no keyer session runs (the open's own, or one on a port left by a
  // failed echo test): the drain, 02 n and its pause, in the call.
  TStatus WriteSpeedNow(uint16_t speed);

  // Answers to the host: below 0x80. The keyer also reports its status (0xC0-0xFF) and its
  // speed pot (0x80-0xBF) on its own at any moment; those are not answers.
  static bool IsAnswer(uint8_t byte) { return byte < 0x80; }
  static bool IsPotReport(uint8_t byte) { return (byte & 0xC0) == 0x80; }

  // Takes what the keyer sends until it has been quiet for 10 ms, and in any case stops after
  // 1 s or 256 bytes (a babbling device must not hold up the caller). `last` keeps the last
  // byte that `accept` takes, and is left as it was when none came. Fails when the line failed
  // (readable but nothing to read: the device hung up).
  template <typename Accept>
  TStatus CollectReplies(uint8_t& last, Accept accept) {
    const auto deadline = std::chrono::steady_clock::now() + kDrainLimit;
    for (int count = 0; count < kDrainMaxBytes && std::chrono::steady_clock::now() < deadline;
         ++count) {
      if (TStatus ready = line_->CanRead(kQuietMs); !ready.Ok()) {
        return ready.Code() == ETIMEDOUT ? TStatus() : ready;  // quiet: that was all
      }
      uint8_t byte = 0;
      if (TStatus read = line_->RecvByte(0, byte); !read.Ok()) return read;
      if (accept(byte)) last = byte;
    }
    return {};
  }

 private:
  static constexpr int kQuietMs = 10;
  static constexpr std::chrono::seconds kDrainLimit{1};
  static constexpr int kDrainMaxBytes = 256;

  // When the line is free again after a byte written at `now`, the line having been free (or
  // due to be) at `free_at`.
  static KeyerClock::time_point NextLineFree(KeyerClock::time_point free_at,
                                             KeyerClock::time_point now);

  std::unique_ptr<TSerialLine> line_;
  TKeyerTime time_;
  FailureSink failed_;
  bool session_ = false;
  KeyerClock::time_point free_at_{};
};

}  // namespace tonebridge
