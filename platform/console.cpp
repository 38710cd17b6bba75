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
  // A closed or full standard output must not stop the keyer: a failure is ignored.
  WriteAll(STDOUT_FILENO, line + "\n");
}

}  // namespace tonebridge
