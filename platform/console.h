// Whole writes to a descriptor, and lines on standard output written whole and unbuffered,
// so that nothing is lost or split when the program ends at once.
#pragma once

#include <string>
#include <string_view>

namespace tonebridge {

// Writes all of `bytes` to `fd`, retrying EINTR and short writes. Gives 0, or the errno of the
// write that failed.
int WriteAll(int fd, std::string_view bytes);

// Writes `line` and a line feed in one write, retrying EINTR and short writes.
void WriteStdoutLine(const std::string& line);

}  // namespace tonebridge
