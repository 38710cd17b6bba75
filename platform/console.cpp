#include "platform/console.h"

#include <unistd.h>

#include <cerrno>

namespace tonebridge {

void WriteStdoutLine(const std::string& line) {
  const std::string whole = line + "\n";
  const char* p = whole.data();
  size_t left = whole.size();
  while (left > 0) {
    const ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a closed or full standard output must not stop the keyer
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace tonebridge
