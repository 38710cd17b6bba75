#include "keyer/host_session_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace tonebridge {
namespace {

constexpr size_t kMaxEncoded = 180;  // well below a file name's 255 bytes

// A directory (not a link to one) of this user's that nobody else may enter.
bool PrivateDirectory(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 077) == 0;
}

// Makes `path` 0700 when it is missing; true when it is a private directory afterwards.
bool EnsurePrivateDirectory(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  return PrivateDirectory(path);
}

// A directory of this user's (the system's /run/user/UID is 0700 as well).
bool OwnDirectory(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 022) == 0;
}

}  // namespace

std::string DefaultHostSessionFolder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') return std::string(runtime) + "/tonebridge";
  const std::string uid = std::to_string(::geteuid());
  const std::string run_user = "/run/user/" + uid;
  if (OwnDirectory(run_user)) return run_user + "/tonebridge";
  return "/tmp/tonebridge-" + uid;
}

std::string HostSessionFileName(const std::string& device) {
  std::string encoded;
  for (const char c : device) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
        (byte >= '0' && byte <= '9') || byte == '.' || byte == '_' || byte == '-') {
      encoded += c;
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", byte);
      encoded += hex;
    }
  }
  if (encoded.size() > kMaxEncoded) {
    uint64_t hash = 14695981039346656037ULL;  // FNV-1a of the whole path
    for (const char c : device) {
      hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    }
    char tail[24];
    std::snprintf(tail, sizeof tail, "~%016llx", static_cast<unsigned long long>(hash));
    encoded = encoded.substr(0, kMaxEncoded) + tail;
  }
  return "host-" + encoded;
}

THostSessionFiles::THostSessionFiles(std::string folder) : folder_(std::move(folder)) {}

std::string THostSessionFiles::PathFor(const std::string& device) const {
  const std::string folder = folder_.empty() ? DefaultHostSessionFolder() : folder_;
  if (!EnsurePrivateDirectory(folder)) return "";
  return folder + "/" + HostSessionFileName(device);
}

bool THostSessionFiles::Present(const std::string& device) const {
  const std::string path = PathFor(device);
  struct stat st {};
  return !path.empty() && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool THostSessionFiles::Set(const std::string& device) const {
  const std::string path = PathFor(device);
  if (path.empty()) return false;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // The holder, for a person who looks; the file's presence is what counts.
  const std::string text = std::to_string(::getpid()) + "\n";
  [[maybe_unused]] const ssize_t written = ::write(fd, text.data(), text.size());
  ::close(fd);
  return true;
}

void THostSessionFiles::Clear(const std::string& device) const {
  const std::string path = PathFor(device);
  if (!path.empty()) ::unlink(path.c_str());
}

}  // namespace tonebridge
