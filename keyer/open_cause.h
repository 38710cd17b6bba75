// Why a device could not become the keyer's line, in one line for the operator, and which
// process holds a device that is in use. The error line beside it ("Error: (9) Bad file number")
// keeps the code; this line says what to do about it.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "platform/serial_line.h"

namespace tonebridge {

// A process that holds an exclusive lock (flock) on a device.
struct TDeviceHolder {
  pid_t pid = 0;
  std::string name;  // its program's name; empty when /proc does not tell
};

// The holder of a flock on the file that `path` names (symbolic links followed), from
// /proc/locks and /proc/PID; none when the file cannot be looked at or no lock is listed.
std::optional<TDeviceHolder> DeviceHolder(const std::string& path);

// The cause line for an open of `path` that failed with the OS error `error` (ENOTTY for a file
// that opened but is not a terminal, EBUSY for a device held by another program):
//   "/dev/ttyUSB9: no such device"
//   "/dev/ttyUSB0: permission denied; join the dialout group (sudo adduser op dialout), then
//    log out and in again"
//   "/tmp/keyer: not a terminal (a directory)"
//   "/dev/ttyUSB0 is in use by process 1234 (tonebridge-headless)", else "... by another program"
// Other errors give the path and the error's text.
std::string OpenCause(const std::string& path, int error);

// The cause line for the last Connect of `line` to `device` (its path: SerialDevicePath), from
// the line's ConnectFailure(); empty when it opened a terminal, or when the line cannot tell.
std::string ConnectCause(const TSerialLine& line, const std::string& device);

}  // namespace tonebridge
