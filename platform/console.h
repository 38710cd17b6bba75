// Whole writes to a descriptor, and lines on standard output written whole and unbuffered,
// so that nothing is lost or split when the program ends at once.
#pragma once

#include <string>
#include <string_view>

#include "platform/status.h"

namespace tonebridge {

// Writes all of `bytes` to `fd`, retrying EINTR and short writes; the failure of the write that
// failed.
TStatus WriteAll(int fd, std::string_view bytes);

// Writes `line` and a line feed to standard output in one write. A line that standard output
// cannot take at once (a pipe nobody drains, a stopped terminal) is dropped rather than waited
// for; failures are ignored.
void WriteStdoutLine(const std::string& line);

// Writes `text` whole to standard output, or to standard error, waiting as long as it takes (a
// program's usage, its version, the line it ends with).
TStatus WriteStdout(std::string_view text);
TStatus WriteStderr(std::string_view text);

// Started with standard input, output or error closed, a program would hand those numbers to
// the next descriptor it opens (the display connection, the serial device) and write its trace
// lines there. Each closed one is held by /dev/null instead.
void KeepStandardDescriptorsOpen();

}  // namespace tonebridge
