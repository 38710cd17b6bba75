/*
 * Wraps file system calls so that a failure comes back as a status instead of through errno.
 * FileInfo() and LinkInfo() differ only in stat against lstat and share InfoFrom() for the rest.
 * The functions that open a file hand the descriptor to a TClosing, which closes it on every
 * return after that.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "platform/sys_call.h"

namespace tonebridge {
namespace {

TFileInfo::TKind KindOf(mode_t mode) {
  using K = TFileInfo::TKind;
  if (S_ISDIR(mode)) return K::kDirectory;
  if (S_ISREG(mode)) return K::kRegular;
  if (S_ISFIFO(mode)) return K::kFifo;
  if (S_ISSOCK(mode)) return K::kSocket;
  if (S_ISBLK(mode)) return K::kBlockDevice;
  if (S_ISCHR(mode)) return K::kCharDevice;
  if (S_ISLNK(mode)) return K::kLink;
  return K::kOther;
}

// Takes `st` by reference, so it sees what the call filled in, whichever argument the caller
// evaluates first. After a failed call `st` is not looked at.
TStatusOr<TFileInfo> InfoFrom(const TSysResult<int>& looked, const struct stat& st) {
  if (!looked.Ok()) return looked.status;
  TFileInfo info;
  info.kind = KindOf(st.st_mode);
  info.owner = st.st_uid;
  // Drops the file type bits: a regular file's 0100640 becomes 0640.
  info.permissions = st.st_mode & 07777;
  info.device_major = major(st.st_dev);
  info.device_minor = minor(st.st_dev);
  info.inode = st.st_ino;
  return info;
}

// Closes the descriptor it holds when it goes out of scope; a failed close changes nothing for
// what was read, and the descriptor is gone either way.
struct TClosing {
  int fd;
  ~TClosing() { ::close(fd); }
};

}  // namespace

TStatusOr<TFileInfo> FileInfo(const std::string& path) {
  struct stat st {};
  return InfoFrom(SysCallOnce([&] { return ::stat(path.c_str(), &st); }), st);
}

TStatusOr<TFileInfo> LinkInfo(const std::string& path) {
  struct stat st {};
  return InfoFrom(SysCallOnce([&] { return ::lstat(path.c_str(), &st); }), st);
}

TStatus MakeDirectory(const std::string& path, unsigned mode) {
  return SysCallOnce([&] { return ::mkdir(path.c_str(), mode); }).status;
}

TStatus WriteFileNoFollow(const std::string& path, const std::string& text, unsigned mode) {
  const auto opened = SysCall([&] {
    // O_NOFOLLOW guards only the last part of the path; links in the folders before it are still
    // followed. `mode` counts only when the file is created, and less the umask.
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  });
  if (!opened.Ok()) return opened.status;
  const TClosing closing{opened.value};
  // A write may take only part: if 4 of 10 bytes go out, the next round starts at the fifth. After
  // a failure, what was already written stays in the file.
  for (std::string_view left = text; !left.empty();) {
    const auto written = SysCall([&] { return ::write(opened.value, left.data(), left.size()); });
    if (!written.Ok()) return written.status;
    left.remove_prefix(static_cast<size_t>(written.value));
  }
  return {};
}

TStatus RemoveFile(const std::string& path) {
  return SysCallOnce([&] { return ::unlink(path.c_str()); }).status;
}

TStatusOr<std::string> ReadSmallFile(const std::string& path, size_t limit) {
  const auto opened = SysCall([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); });
  if (!opened.Ok()) return opened.status;
  const TClosing closing{opened.value};
  std::string text;
  char buffer[4096];
  // Reads until end of file rather than by the file's size, which /proc gives as 0. The last read
  // may overshoot: with a limit of 5000, two full reads give 8192 bytes, cut to 5000 below.
  while (text.size() < limit) {
    const auto n = SysCall([&] { return ::read(opened.value, buffer, sizeof buffer); });
    if (!n.Ok()) return n.status;
    if (n.value == 0) break;
    text.append(buffer, static_cast<size_t>(n.value));
  }
  if (text.size() > limit) text.resize(limit);
  return text;
}

TStatusOr<std::string> ReadLink(const std::string& path) {
  char target[PATH_MAX];
  const auto n = SysCallOnce([&] { return ::readlink(path.c_str(), target, sizeof target - 1); });
  if (!n.Ok()) return n.status;
  // readlink adds no terminating zero, so the length has to come from its result.
  return std::string(target, static_cast<size_t>(n.value));
}

bool ReadableNow(int fd) {
  if (fd < 0) return false;
  pollfd entry{fd, POLLIN, 0};
  const auto ready = SysCall([&] { return ::poll(&entry, 1, 0); });
  // poll reports a hang-up or an error unasked, so any bit counts, not just POLLIN.
  return ready.value > 0 && entry.revents != 0;
}

}  // namespace tonebridge
