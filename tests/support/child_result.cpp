/*
 * Forks, runs the body in the child and carries its text to the parent through a pipe, with the
 * exit status deciding whether that text counts.
 */
#include "tests/support/child_result.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <exception>

namespace tonebridge::test_support {

std::string ChildResult(const std::function<std::string()>& body) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child < 0) return "fork failed";
  if (child == 0) {
    ::close(pipe_fds[0]);
    std::string result;
    try {
      result = body();
    } catch (const std::exception& e) {
      result = std::string("unexpected exception: ") + e.what();
    }
    const ssize_t ignored = ::write(pipe_fds[1], result.data(), result.size());
    (void)ignored;
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  // End of file comes only once the parent's own write end is closed as well. Reading before
  // waitpid matters: a child with more text than the pipe holds would otherwise block while the
  // parent waited for it.
  std::string result;
  char buffer[512];
  ssize_t n;
  while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) result.append(buffer, n);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
  return result;
}

}  // namespace tonebridge::test_support
