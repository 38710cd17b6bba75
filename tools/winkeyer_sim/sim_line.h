// The line the simulated keyer is plugged into: the master side of a fresh pseudo-terminal, its
// slave held open (so that hosts may close and reopen it at will) and the device link that names
// it. Plugged in and out by one thread at a time (the simulator's, under its lock); written to
// from any thread under a lock of its own. Closing it hangs up every host on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace tonebridge {

class SimLine {
 public:
  SimLine() = default;
  ~SimLine() { Unplug(""); }
  SimLine(const SimLine&) = delete;
  SimLine& operator=(const SimLine&) = delete;

  // A fresh pty, and `link` (unless empty) made a symbolic link to its slave. True when plugged
  // in (already or now); false with `error` set and nothing left behind.
  bool Plug(const std::string& link, std::string& error);
  // The hang-up: the master closed first (a host descriptor sees POLLHUP, reads give 0, writes
  // EIO), then the slave; `link` removed while it names this slave. Nothing if unplugged.
  void Unplug(const std::string& link);
  bool Plugged() const { return master_ >= 0; }
  // The master's descriptor (non-blocking); -1 while unplugged.
  int Master() const { return master_; }
  // The device path to hand to the host, e.g. "/dev/pts/7"; "" while unplugged.
  const std::string& SlavePath() const { return slave_path_; }

  // Writes `bytes` to the host; what the slave side cannot take (no reader, queue full) is
  // lost, as on a real line.
  void Write(const std::vector<uint8_t>& bytes);
  // Bytes the host has written that wait in the line's OS queue (as the pty's line discipline
  // counts them: it shows at most about 4 KB); a byte on its way into the count counts as one.
  size_t Queued() const;

  // Stops the host's output at once, as a stopped terminal does (flow control on the host's
  // side, DC3 its stop character, sent), or starts it again (flow control off). True when done.
  bool StopHostOutput(bool stop);
  // True once the host's side reports no room for output, which it does a moment after the stop
  // character was sent; false after about 5 s.
  bool WaitForHostStopped() const;

 private:
  mutable std::mutex write_mutex_;  // taken after the simulator's lock
  int master_ = -1;                 // replaced under write_mutex_ as well
  int keeper_ = -1;                 // keeps the slave open while the host closes and reopens it
  std::string slave_path_;
};

}  // namespace tonebridge
