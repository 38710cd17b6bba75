#include "keyer/open_cause.h"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/os_error.h"

namespace tonebridge {
namespace {

// The first line of a small /proc file, without its line feed; empty when it cannot be read.
std::string ReadProcLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The name of the program that process `pid` runs. The kernel's own name (comm) is cut at 15
// characters ("tonebridge-head"); the start of the command line gives it whole when it agrees.
std::string ProgramName(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  const std::string comm = ReadProcLine(proc + "/comm");
  if (comm.empty()) return comm;
  std::ifstream in(proc + "/cmdline");
  std::string argv0;
  std::getline(in, argv0, '\0');
  const std::string base = argv0.substr(argv0.rfind('/') + 1);
  return base.starts_with(comm) ? base : comm;
}

std::string UserName() {
  std::vector<char> buffer(4096);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr) {
    return found->pw_name;
  }
  return "$USER";
}

// What the file at `path` is, for a cause that says it is no terminal.
std::string Kind(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return "";
  if (S_ISDIR(st.st_mode)) return " (a directory)";
  if (S_ISREG(st.st_mode)) return " (a regular file)";
  if (S_ISFIFO(st.st_mode)) return " (a FIFO)";
  if (S_ISSOCK(st.st_mode)) return " (a socket)";
  if (S_ISBLK(st.st_mode)) return " (a block device)";
  if (S_ISCHR(st.st_mode)) return " (a character device)";
  return "";
}

}  // namespace

std::optional<TDeviceHolder> DeviceHolder(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  std::ifstream locks("/proc/locks");
  std::string line;
  // "1: FLOCK  ADVISORY  WRITE 1234 00:05:123 0 EOF"; a waiter's line has "->" after the number.
  while (std::getline(locks, line)) {
    std::istringstream fields(line);
    std::string number, type, mode, access, file;
    long pid = 0;
    if (!(fields >> number >> type) || type == "->" || type != "FLOCK") continue;
    if (!(fields >> mode >> access >> pid >> file)) continue;
    unsigned major_number = 0, minor_number = 0;
    unsigned long long inode = 0;
    if (std::sscanf(file.c_str(), "%x:%x:%llu", &major_number, &minor_number, &inode) != 3) {
      continue;
    }
    if (major_number != major(st.st_dev) || minor_number != minor(st.st_dev) ||
        inode != st.st_ino || pid <= 0) {
      continue;
    }
    TDeviceHolder holder;
    holder.pid = static_cast<pid_t>(pid);
    holder.name = ProgramName(holder.pid);
    return holder;
  }
  return std::nullopt;
}

std::string OpenCause(const std::string& path, int error) {
  const std::string name = path.empty() ? "(no device named)" : path;
  switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ENODEV:
    case ENXIO:
      return name + ": no such device";
    case EACCES:
    case EPERM:
      return name + ": permission denied; join the dialout group (sudo adduser " + UserName() +
             " dialout), then log out and in again";
    case ENOTTY:
    case EISDIR:
      return name + ": not a terminal" + Kind(path);
    case EBUSY:
      if (const std::optional<TDeviceHolder> holder = DeviceHolder(path)) {
        if (holder->name.empty()) {
          return name + " is in use by process " + std::to_string(holder->pid);
        }
        return name + " is in use by process " + std::to_string(holder->pid) + " (" +
               holder->name + ")";
      }
      return name + " is in use by another program";
    default:
      return name + ": " + OsErrorText(error);
  }
}

}  // namespace tonebridge
