// For the simulator's tests: the host side of the simulated line, a raw slave descriptor with
// whole writes and bounded reads.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/fd_wait.h"

namespace tonebridge::test_support {

class SimHost {
 public:
  // Opens `path` read-write; `extra_flags` such as O_NONBLOCK.
  explicit SimHost(const std::string& path, int extra_flags = 0)
      : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | extra_flags)) {}
  ~SimHost() {
    if (fd_ >= 0) ::close(fd_);
  }
  SimHost(const SimHost&) = delete;
  SimHost& operator=(const SimHost&) = delete;

  bool Ok() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  // One write call that must take every byte.
  void Write(const std::vector<uint8_t>& bytes) {
    ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void WriteText(const std::string& text) { Write(std::vector<uint8_t>(text.begin(), text.end())); }
  // Collects bytes until `count` arrived or nothing came for `quiet`.
  std::vector<uint8_t> Read(size_t count,
                            std::chrono::milliseconds quiet = std::chrono::milliseconds(kWaitMs)) {
    return ReadUntilQuiet(fd_, count, quiet);
  }
  // Host open; the simulated keyer answers its firmware version 23.
  void OpenKeyer() {
    Write({0x00, 0x02});
    ASSERT_EQ(Read(1), std::vector<uint8_t>{23});
  }

 private:
  int fd_;
};

}  // namespace tonebridge::test_support
