// The installed cwdaemon as a peer for tests: found on PATH or in the system folders, started on
// a loopback port with no keying device and no sound, its standard output and error in one
// file, stopped by its process id and reaped when the object goes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tonebridge::test_support {

// The cwdaemon binary from PATH or the usual system folders; empty when not installed.
std::string FindCwdaemon();

// A UDP port that was free a moment ago: bind port 0, read it back, close.
uint16_t FreeUdpPort();

class DaemonProcess {
 public:
  // Runs `binary -n -d null -x n -p PORT -y VERBOSITY`.
  DaemonProcess(const std::string& binary, uint16_t port, const std::string& output_path,
                const std::string& verbosity = "i");
  ~DaemonProcess();
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  std::string Output() const;

  // True once the daemon holds its UDP port; false when it exits or the wait runs out.
  bool WaitUntilListening(uint16_t port);

  // Where `needle` ends in the daemon's output, looking from `from` on; npos when the wait
  // runs out first.
  size_t WaitForOutput(const std::string& needle, size_t from = 0) const;

 private:
  bool Reap(int options);

  std::string output_path_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

}  // namespace tonebridge::test_support
