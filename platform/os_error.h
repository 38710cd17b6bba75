// The one table of OS error texts: the classic Linux texts for 0 to 124 ("Bad file number",
// "Not a typewriter", ...), "Unknown Error (n)" beyond, and the serial port's own codes; and, for
// the lines that have always shown them, the C library's texts.
#pragma once

#include <string>

namespace tonebridge {

// The serial port's own failures, beside the OS error numbers.
inline constexpr int kErrAlreadyOwned = 9992;  // "Instance already in use"
inline constexpr int kErrNotConnected = 9994;  // "Instance not yet connected"
inline constexpr int kErrWriteTimeout = 9997;  // the line took no bytes for 2 s

// The text for an OS error number or one of the port's own codes above.
std::string OsErrorText(int code);

// " [" code "]: " text, the suffix of the socket's error reports.
std::string OsErrorSuffix(int code);

// The C library's text for an OS error number ("Bad file descriptor", "Inappropriate ioctl for
// device"), which some lines show instead of the classic one: the device watch's, the forward
// lookup's, the one of a headless program that cannot be run.
std::string LibcErrorText(int code);

}  // namespace tonebridge
