#include "platform/console.h"

#include <fcntl.h>
#include <poll.h>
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
  // Standard output must never hold up the keyer: a line that does not fit at once (a pipe that
  // nobody drains, a terminal stopped with Ctrl-S) is dropped, and a failed write (its reader
  // gone; the program ignores SIGPIPE) is ignored.
  pollfd out{STDOUT_FILENO, POLLOUT, 0};
  int ready = 0;
  do {
    ready = ::poll(&out, 1, 0);
  } while (ready < 0 && errno == EINTR);
  if (ready != 1 || (out.revents & POLLOUT) == 0) return;
  WriteAll(STDOUT_FILENO, line + "\n");
}

void KeepStandardDescriptorsOpen() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    const int null = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (null >= 0 && null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
}

}  // namespace tonebridge
