/*
 * Keeps one inotify watch on the nearest existing folder above a device path and moves it as
 * folders come and go. Resolve() places the watch, first for Watch() and again from ReadNow() when
 * the watched folder went or a folder on the way came. folder_, next_ and final_ describe the
 * current watch, and wd_ tells its events from those of an earlier one.
 */
#include "platform/device_watch.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "platform/sys_call.h"

namespace tonebridge {
namespace {

constexpr uint32_t kMask =
    IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

bool IsFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Exists(const std::string& path) {
  return ::access(path.c_str(), F_OK) == 0;
}

}  // namespace

TDeviceWatch::~TDeviceWatch() {
  Stop();
}

TStatus TDeviceWatch::Watch(const std::string& path) {
  Stop();
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return TStatus::FromErrno();
  fd_ = fd;
  path_ = path;
  TStatus watched = Resolve();
  if (!watched.Ok()) Stop();
  return watched;
}

void TDeviceWatch::Stop() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  wd_ = -1;
  folder_.clear();
  next_.clear();
}

TStatus TDeviceWatch::Resolve() {
  if (wd_ >= 0) ::inotify_rm_watch(fd_, wd_);
  wd_ = -1;
  // Walk up from the path's own folder to the first one that exists.
  std::string below = path_;
  // With only /dev there, "/dev/serial/by-id/keyer" climbs two steps and ends with folder_ "/dev",
  // next_ "serial" and final_ false.
  for (;;) {
    const size_t slash = below.find_last_of('/');
    std::string folder;
    if (slash == std::string::npos) {
      folder = ".";
    } else {
      folder = slash == 0 ? "/" : below.substr(0, slash);
    }
    const std::string name = slash == std::string::npos ? below : below.substr(slash + 1);
    if (IsFolder(folder)) {
      wd_ = ::inotify_add_watch(fd_, folder.c_str(), kMask);
      if (wd_ < 0) return TStatus::FromErrno();
      folder_ = folder;
      next_ = name;
      final_ = below == path_;
      return {};
    }
    if (folder == "/" || folder == "." || slash == std::string::npos) {
      return TStatus::Error(ENOENT);
    }
    below = folder;
  }
}

bool TDeviceWatch::ReadNow() {
  if (fd_ < 0) return false;
  bool concerned = false;
  bool moved = false;
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t n = SysCall([&] { return ::read(fd_, buffer, sizeof buffer); }).value;
    // The descriptor does not block, so a drained queue ends the loop with an error rather than a
    // wait.
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if (event->wd != wd_) continue;  // a watch given up on
      if ((event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_Q_OVERFLOW)) != 0) {
        moved = true;
      } else if (event->len > 0 && next_ == event->name) {
        concerned = true;
      }
    }
  }
  if (moved || (concerned && !final_)) {
    // The watched folder went away, or a folder on the way came: watch anew where it is now.
    const std::string before = folder_;
    // On failure the descriptor is closed too, so Watching() turns false and the owner has to call
    // Watch() again.
    if (!Resolve().Ok()) {
      Stop();
      return false;
    }
    // In another folder the path may have appeared before the watch did, with no event to tell of
    // it, so its existence is checked anyway.
    concerned = concerned || folder_ != before;
  }
  return concerned && Exists(path_);
}

}  // namespace tonebridge
