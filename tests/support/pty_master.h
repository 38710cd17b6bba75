// The other end of a pseudo-terminal, standing in for the device on a serial line.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/fd_wait.h"

namespace tonebridge::test_support {

class PtyMaster {
 public:
  using Bytes = std::vector<uint8_t>;

  PtyMaster() {
    fd_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128];
    if (fd_ >= 0 && ::grantpt(fd_) == 0 && ::unlockpt(fd_) == 0 &&
        ::ptsname_r(fd_, name, sizeof name) == 0) {
      slave_path_ = name;
    }
  }
  ~PtyMaster() { CloseMaster(); }
  PtyMaster(const PtyMaster&) = delete;
  PtyMaster& operator=(const PtyMaster&) = delete;
  void CloseMaster() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  const std::string& SlavePath() const { return slave_path_; }
  int Fd() const { return fd_; }
  void Write(const Bytes& bytes) {
    ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // What the port sent, collected until `count` bytes or half a second without any.
  Bytes Read(size_t count) { return ReadUntilQuiet(fd_, count, std::chrono::milliseconds(500)); }

 private:
  int fd_ = -1;
  std::string slave_path_;
};

}  // namespace tonebridge::test_support
