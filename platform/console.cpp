#include "platform/console.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "platform/sys_call.h"

namespace tonebridge {

TStatus WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto written = SysCall([&] { return ::write(fd, bytes.data(), bytes.size()); });
    if (!written.Ok()) return written.status;
    bytes.remove_prefix(static_cast<size_t>(written.value));
  }
  return {};
}

void WriteStdoutLine(const std::string& line) {
  // Standard output must never hold up the keyer: a line that does not fit at once (a pipe that
  // nobody drains, a terminal stopped with Ctrl-S) is dropped, and a failed write (its reader
  // gone; the program ignores SIGPIPE) is ignored.
  pollfd out{STDOUT_FILENO, POLLOUT, 0};
  const auto ready = SysCall([&] { return ::poll(&out, 1, 0); });
  if (ready.value != 1 || (out.revents & POLLOUT) == 0) return;
  WriteAll(STDOUT_FILENO, line + "\n").IgnoreError();  // nobody to tell: it is the one channel
}

TStatus WriteStdout(std::string_view text) {
  return WriteAll(STDOUT_FILENO, text);
}

TStatus WriteStderr(std::string_view text) {
  return WriteAll(STDERR_FILENO, text);
}

void KeepStandardDescriptorsOpen() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (SysCallOnce([fd] { return ::fcntl(fd, F_GETFD); }).Code() != EBADF) continue;
    const int null = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (null >= 0 && null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
}

}  // namespace tonebridge
