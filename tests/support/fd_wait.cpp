/*
 * Polls one descriptor for readiness, and collects bytes by repeating that wait before each read.
 */
#include "tests/support/fd_wait.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace tonebridge::test_support {

bool WaitForEvents(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, timeout_ms);
  } while (ready < 0 && errno == EINTR);
  // A hang-up or error alone also wakes poll, but gives false here.
  return ready == 1 && (p.revents & events) != 0;
}

std::vector<uint8_t> ReadUntilQuiet(int fd, size_t count, std::chrono::milliseconds quiet) {
  std::vector<uint8_t> got;
  while (got.size() < count) {
    if (!WaitForEvents(fd, POLLIN, static_cast<int>(quiet.count()))) break;
    uint8_t buffer[64];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    // The whole read is kept, so the result can exceed count by up to 63 bytes.
    got.insert(got.end(), buffer, buffer + n);
  }
  return got;
}

}  // namespace tonebridge::test_support
