#include "platform/console.h"

#include <unistd.h>

#include <cerrno>

namespace tonebridge {

int WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

void WriteStdoutLine(const std::string& line) {
  // A failed write (standard output closed, its reader gone) is ignored: the trace must not stop
  // the keyer. The program ignores SIGPIPE for this.
  WriteAll(STDOUT_FILENO, line + "\n");
}

}  // namespace tonebridge
