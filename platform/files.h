// The file system calls of the core: what a path names, small files made, read and removed.
// Each returns its status (or the value and its status) built from errno where the call failed.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/status.h"

namespace tonebridge {

struct TFileInfo {
  enum class TKind {
    kOther,
    kDirectory,
    kRegular,
    kFifo,
    kSocket,
    kBlockDevice,
    kCharDevice,
    kLink
  };
  TKind kind = TKind::kOther;
  uid_t owner = 0;
  unsigned permissions = 0;   // the mode's low 12 bits (07777)
  unsigned device_major = 0;  // of the file system that holds the file
  unsigned device_minor = 0;
  ino_t inode = 0;
};

// What `path` names, a symbolic link followed (stat).
TStatusOr<TFileInfo> FileInfo(const std::string& path);
// What `path` names itself, a symbolic link as a link (lstat).
TStatusOr<TFileInfo> LinkInfo(const std::string& path);

// Makes the directory `path` with `mode`; EEXIST when something is there already.
TStatus MakeDirectory(const std::string& path, unsigned mode);

// Writes `text` to `path`, made with `mode` when missing and emptied first when there; a
// symbolic link at `path` is refused (ELOOP), not followed.
TStatus WriteFileNoFollow(const std::string& path, const std::string& text, unsigned mode);

// Removes the file `path`.
TStatus RemoveFile(const std::string& path);

// The whole of a small file (one of /proc), up to `limit` bytes.
TStatusOr<std::string> ReadSmallFile(const std::string& path, size_t limit = 1 << 20);

// Where the symbolic link `path` points ("/proc/self/exe": this program's executable).
TStatusOr<std::string> ReadLink(const std::string& path);

// Whether the descriptor `fd` has something to read, or has hung up, at once (a poll that does
// not wait); false for -1.
bool ReadableNow(int fd);

}  // namespace tonebridge
