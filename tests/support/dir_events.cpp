/*
 * Counts, by file name, the renames into a directory and the closes after writing that happen
 * while a callback runs. The watch is set before the callback starts and its queue is drained
 * after the callback returns.
 */
#include "tests/support/dir_events.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace tonebridge::test_support {

TDirectoryEvents WatchDirectory(const std::string& dir, const std::function<void()>& action) {
  TDirectoryEvents seen;
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0 || ::inotify_add_watch(fd, dir.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE) < 0) {
    if (fd >= 0) ::close(fd);
    ADD_FAILURE() << "inotify unavailable for " << dir;
    return seen;
  }
  action();
  // The kernel queues each event within the call that causes it: all are there now.
  alignas(inotify_event) char buffer[8192];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
    for (const char* p = buffer; p < buffer + n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(p);
      const std::string name = event->len > 0 ? event->name : "";
      if (event->mask & IN_MOVED_TO) ++seen.moved_to[name];
      if (event->mask & IN_CLOSE_WRITE) ++seen.closed_after_write[name];
      // Records vary in length: the name field follows the fixed header and len counts its bytes,
      // padding included.
      p += sizeof(inotify_event) + event->len;
    }
  }
  ::close(fd);
  return seen;
}

}  // namespace tonebridge::test_support
