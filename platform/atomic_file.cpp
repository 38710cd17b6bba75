/*
 * Replaces a file's contents so that a reader finds either the old text or the new, never a part
 * of it. The text goes to a temporary file beside the target, which is flushed, closed and then
 * renamed over it; that order is what keeps the target whole. The temporary's name carries the
 * writer's pid, and before each save the names in the directory are parsed again to remove those
 * whose process no longer exists.
 */
#include "platform/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>

#include "platform/console.h"
#include "platform/sys_call.h"

namespace tonebridge {
namespace {

constexpr std::string_view kTemporaryInfix = ".tmp-";

// Closes the descriptor it holds when it goes out of scope.
class TFd {
 public:
  explicit TFd(int fd) : fd_(fd) {}
  ~TFd() { (void)Close(); }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  int Get() const { return fd_; }
  // Closes now; a failed close can mean lost data.
  TStatus Close() {
    // Makes a second close do nothing: the destructor runs after an explicit Close, when the
    // number may already belong to another open file.
    if (fd_ < 0) return {};
    const auto closed = SysCallOnce([this] { return ::close(fd_); });
    fd_ = -1;
    // After EINTR the descriptor is gone on Linux.
    if (closed.Ok() || closed.Code() == EINTR) return {};
    return TStatus::Error(closed.Code(), "closing the temporary file");
  }

 private:
  int fd_;
};

TSysResult<int> OpenRetrying(const char* path, int flags, mode_t mode = 0) {
  return SysCall([&] { return ::open(path, flags, mode); });
}

// A bare name gives ".", "/x" gives "/" and "/a/b" gives "/a".
std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string_view BaseNameOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The decimal number that is all of `digits`, when it is one that fits a pid.
std::optional<pid_t> PidFrom(std::string_view digits) {
  // INT_MAX has ten digits, so longer input cannot fit, and ten digits cannot overflow the long
  // long. Refusing a leading zero also keeps out pid 0, which kill() takes as the caller's whole
  // process group.
  if (digits.empty() || digits.size() > 10 || digits[0] == '0') return std::nullopt;
  long long value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > INT_MAX) return std::nullopt;
  return static_cast<pid_t>(value);
}

// Checks the counter part of a name; its value is not needed, so its length has no limit.
bool AllDigits(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

// Undoes the naming in ReplaceFileAtomically: for the file "a.conf", "a.conf.tmp-123-4" gives 123,
// while "a.conf.tmp-123" and "a.conf.tmp-1-2-3" give none. The two must change together, or
// leftovers are no longer recognised.
std::optional<pid_t> TemporaryOwner(std::string_view name, std::string_view file_name) {
  if (!name.starts_with(file_name)) return std::nullopt;
  name.remove_prefix(file_name.size());
  if (!name.starts_with(kTemporaryInfix)) return std::nullopt;
  name.remove_prefix(kTemporaryInfix.size());
  const size_t dash = name.find('-');
  if (dash == std::string_view::npos || !AllDigits(name.substr(dash + 1))) return std::nullopt;
  return PidFrom(name.substr(0, dash));
}

// Clean-up only: a failure here is not reported and does not stop the save.
void RemoveStaleTemporaries(const std::string& target) {
  const int dir_fd =
      OpenRetrying(DirectoryOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC).value;
  if (dir_fd < 0) return;
  DIR* dir = ::fdopendir(dir_fd);  // takes the descriptor over
  if (dir == nullptr) {
    ::close(dir_fd);
    // When fdopendir fails the descriptor still belongs to this function, hence the close above.
    return;
  }
  const std::string_view file_name = BaseNameOf(target);
  // Files under our own pid are left alone, since another thread may be in the middle of saving.
  const pid_t self = ::getpid();
  while (const dirent* entry = ::readdir(dir)) {
    const std::optional<pid_t> owner = TemporaryOwner(entry->d_name, file_name);
    // Only a process that is gone for certain: EPERM means it lives under another account.
    if (!owner || *owner == self) continue;
    // Signal 0 delivers nothing and only tests whether the process exists. A pid in use again by
    // another process keeps the leftover for a later sweep.
    if (SysCallOnce([&] { return ::kill(*owner, 0); }).Code() == ESRCH) {
      ::unlinkat(::dirfd(dir), entry->d_name, 0);
    }
  }
  ::closedir(dir);
}

TStatus ReplaceFileAtomically(const std::string& path, std::string_view text) {
  std::string target = path;
  struct stat old_stat {};
  const bool exists = ::stat(path.c_str(), &old_stat) == 0;
  if (exists) {
    char resolved[PATH_MAX];
    // Follows symbolic links, so that the rename replaces the file a link points to and not the
    // link itself.
    if (::realpath(path.c_str(), resolved) != nullptr) target = resolved;
    if (!S_ISREG(old_stat.st_mode)) return TStatus::Plain(EINVAL, "not a regular file");
    // Replacing by rename would get past a read-only file; refuse it as overwriting would.
    if (::access(target.c_str(), W_OK) != 0)
      return TStatus::FromErrno("write permission on the file");
  }

  RemoveStaleTemporaries(target);

  // Shared by all calls in the process, so that threads saving at the same time get different
  // names.
  static std::atomic<unsigned> counter{0};
  const std::string prefix =
      target + std::string(kTemporaryInfix) + std::to_string(::getpid()) + "-";
  std::string temp;
  int fd = -1;
  TStatus created;
  // Only a name already taken is worth another try with the next number; any other error ends the
  // loop at once.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = prefix + std::to_string(counter++);
    // O_EXCL refuses an existing file or link of that name. The umask narrows 0666 for a new
    // target; for an existing one the old mode is set below.
    const auto opened = OpenRetrying(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    fd = opened.value;
    if (fd < 0) created = TStatus::Error(opened.Code(), "creating the temporary file");
    if (fd < 0 && created.Code() != EEXIST) break;
  }
  if (fd < 0) return created;

  TFd file(fd);
  TStatus saved;
  // The mask drops the file type and keeps the permission bits: 0100640 becomes 0640.
  if (exists && ::fchmod(file.Get(), old_stat.st_mode & 07777) != 0) {
    saved = TStatus::FromErrno("keeping the file's permissions");
  }
  if (saved.Ok()) {
    if (const TStatus written = WriteAll(file.Get(), text); !written.Ok()) {
      saved = TStatus::Error(written.Code(), "writing the temporary file");
    }
  }
  // Must come before the rename, or a crash could leave the target's name on a file whose data
  // never reached the disk.
  if (saved.Ok() && ::fsync(file.Get()) != 0) saved = TStatus::FromErrno("flushing to disk");
  // Closed even when an earlier step failed, and before the rename, so that an error told only at
  // close still spares the old file.
  saved.Update(file.Close());
  // Both names are in one directory, so the rename stays within a file system and takes effect in
  // one step.
  if (saved.Ok() && ::rename(temp.c_str(), target.c_str()) != 0) {
    saved = TStatus::FromErrno("renaming over the file");
  }
  if (!saved.Ok()) {
    ::unlink(temp.c_str());
    return saved;
  }

  // Make the rename itself durable; the file is complete either way.
  const int dir_fd =
      OpenRetrying(DirectoryOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC).value;
  // From here on nothing is reported as a failure, because the new file is already in place.
  if (dir_fd >= 0) {
    TFd dir(dir_fd);
    ::fsync(dir.Get());
  }
  return {};
}

}  // namespace tonebridge
