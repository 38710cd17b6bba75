// Lines on standard output, written whole and unbuffered, so that nothing is lost or split
// when the program ends at once.
#pragma once

#include <string>

namespace tonebridge {

// Writes `line` and a line feed in one write, retrying EINTR and short writes.
void WriteStdoutLine(const std::string& line);

}  // namespace tonebridge
