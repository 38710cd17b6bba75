// Bounded waits on a descriptor for tests: readiness within a timeout, and the bytes that come
// until enough arrived or the line went quiet. No wait here can hang a test.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tonebridge::test_support {

// The upper bound for anything to arrive over loopback or a pseudo-terminal.
inline constexpr int kWaitMs = 5000;

// True when `fd` shows one of `events` within `timeout_ms` (0: just look). EINTR is retried.
bool WaitForEvents(int fd, short events, int timeout_ms = kWaitMs);

// Reads from `fd` until `count` bytes arrived, nothing came for `quiet`, or the read ends.
std::vector<uint8_t> ReadUntilQuiet(int fd, size_t count, std::chrono::milliseconds quiet);

}  // namespace tonebridge::test_support
