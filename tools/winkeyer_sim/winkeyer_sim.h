// A simulated WinKeyer USB on the master side of a pseudo-terminal. Point a serial port at
// SlavePath(): a background thread records every byte the host sends and answers like the
// keyer: the echo test 00 04 x with x, host open 00 02 with the firmware version byte, the
// pot query 07 with 10xxxxxx, the status request 15 with C0. It can stay silent, send status
// bytes right after each echo answer, or send bytes unasked. It keeps a slave descriptor of
// its own open, so the host may close and reopen the slave at will. The destructor stops the
// thread and closes the pty. All members are safe to call from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tools/winkeyer_sim/winkeyer_decoder.h"

namespace tonebridge {

struct WinKeyerSimOptions {
  std::optional<uint8_t> version = 23;     // answer to host open; none: no answer
  bool silent = false;                     // answer nothing at all
  std::vector<uint8_t> status_after_echo;  // sent in the same write right after each echo answer
  std::optional<uint8_t> pot = 0;          // pot reading 0-63 for the pot query; none: no answer
  // Called on the simulator's thread for every command the host completes.
  std::function<void(const WinKeyerEvent&)> on_event;
};

class WinKeyerSim {
 public:
  explicit WinKeyerSim(WinKeyerSimOptions options = {});
  ~WinKeyerSim();
  WinKeyerSim(const WinKeyerSim&) = delete;
  WinKeyerSim& operator=(const WinKeyerSim&) = delete;

  // False when the pty could not be made; Error() then tells why.
  bool Ok() const { return master_fd_ >= 0; }
  const std::string& Error() const { return error_; }
  // The device path to hand to the host, e.g. "/dev/pts/7".
  const std::string& SlavePath() const { return slave_path_; }

  // Every byte the host has sent since start or the last Clear().
  std::vector<uint8_t> Received() const;
  void Clear();
  // True once at least `count` bytes have arrived; false after `timeout`.
  bool WaitForBytes(size_t count, std::chrono::milliseconds timeout) const;
  // True once `sequence` appears in Received(); false after `timeout`.
  bool WaitFor(const std::vector<uint8_t>& sequence, std::chrono::milliseconds timeout) const;
  // True once the keyer has taken in every byte the host has written so far and has sent its
  // answers to them; false after `timeout`. Tests wait on it where a real keyer's answer would
  // be there in time but a starved simulator thread might not be.
  bool WaitUntilAnswered(std::chrono::milliseconds timeout) const;
  // True while the keyer is in host mode (after 00 02, until 00 03).
  bool HostMode() const;

  // Changes the behaviour from the next command on.
  void SetSilent(bool silent);
  void SetVersion(std::optional<uint8_t> version);
  void SetStatusAfterEcho(std::vector<uint8_t> status);
  void SetPot(std::optional<uint8_t> pot);

  // Sends bytes to the host unasked, as a keyer reports status or pot changes. Bytes that the
  // slave side cannot take (no reader, queue full) are dropped, as on a real line.
  void Send(const std::vector<uint8_t>& bytes);
  // Sends `byte` every `interval` until called again with no byte (a babbling device).
  void SetBabble(std::optional<uint8_t> byte, std::chrono::milliseconds interval);

 private:
  void Run();
  void HandleInput(const uint8_t* data, size_t size);
  void Answer(const WinKeyerEvent& event);
  void WriteMaster(const std::vector<uint8_t>& bytes);
  void Wake();

  int master_fd_ = -1;
  int slave_keeper_fd_ = -1;  // keeps the slave open while the host closes and reopens it
  int wake_fd_ = -1;          // eventfd: stop, or babble settings changed
  std::string slave_path_;
  std::string error_;

  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<uint8_t> received_;
  WinKeyerSimOptions options_;
  WinKeyerDecoder decoder_;
  std::optional<uint8_t> babble_byte_;
  std::chrono::milliseconds babble_interval_{0};
  bool stop_ = false;
  bool handling_ = false;  // between taking bytes from the pty and sending the answers

  std::mutex write_mutex_;
  std::thread thread_;
};

}  // namespace tonebridge
