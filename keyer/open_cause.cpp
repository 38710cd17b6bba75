#include "keyer/open_cause.h"

#include <cerrno>
#include <cstdio>
#include <sstream>

#include "platform/files.h"
#include "platform/os_error.h"
#include "platform/process.h"
#include "platform/serial_port.h"

namespace tonebridge {
namespace {

// The text of a small /proc file up to the first `end` byte; empty when it cannot be read.
std::string ReadProcField(const std::string& path, char end) {
  const std::string text = ReadSmallFile(path).ValueOr("");
  return text.substr(0, text.find(end));
}

// The name of the program that process `pid` runs. The kernel's own name (comm) is cut at 15
// characters ("tonebridge-head"); the start of the command line gives it whole when it agrees.
std::string ProgramName(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  const std::string comm = ReadProcField(proc + "/comm", '\n');
  if (comm.empty()) return comm;
  const std::string argv0 = ReadProcField(proc + "/cmdline", '\0');
  const std::string base = argv0.substr(argv0.rfind('/') + 1);
  return base.starts_with(comm) ? base : comm;
}

// What the file at `path` is, for a cause that says it is no terminal.
std::string Kind(const std::string& path) {
  const TStatusOr<TFileInfo> info = FileInfo(path);
  if (!info.Ok()) return "";
  switch (info.Value().kind) {
    case TFileInfo::TKind::kDirectory:
      return " (a directory)";
    case TFileInfo::TKind::kRegular:
      return " (a regular file)";
    case TFileInfo::TKind::kFifo:
      return " (a FIFO)";
    case TFileInfo::TKind::kSocket:
      return " (a socket)";
    case TFileInfo::TKind::kBlockDevice:
      return " (a block device)";
    case TFileInfo::TKind::kCharDevice:
      return " (a character device)";
    default:
      return "";
  }
}

}  // namespace

std::optional<TDeviceHolder> DeviceHolder(const std::string& path) {
  const TStatusOr<TFileInfo> info = FileInfo(path);
  if (!info.Ok()) return std::nullopt;
  const TFileInfo& st = info.Value();
  std::istringstream locks(ReadSmallFile("/proc/locks").ValueOr(""));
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
    if (major_number != st.device_major || minor_number != st.device_minor || inode != st.inode ||
        pid <= 0) {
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
      return name + ": permission denied; join the dialout group (sudo adduser " +
             EffectiveUserName().ValueOr("$USER") + " dialout), then log out and in again";
    case ENOTTY:
    case EISDIR:
      return name + ": not a terminal" + Kind(path);
    case EBUSY:
      if (const std::optional<TDeviceHolder> holder = DeviceHolder(path)) {
        if (holder->name.empty()) {
          return name + " is in use by process " + std::to_string(holder->pid);
        }
        return name + " is in use by process " + std::to_string(holder->pid) + " (" + holder->name +
               ")";
      }
      return name + " is in use by another program";
    default:
      return name + ": " + OsErrorText(error);
  }
}

std::string ConnectCause(const TSerialLine& line, const std::string& device) {
  const int failure = line.ConnectFailure();
  return failure == 0 ? "" : OpenCause(SerialDevicePath(device), failure);
}

}  // namespace tonebridge
