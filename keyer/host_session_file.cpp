#include "keyer/host_session_file.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <optional>

#include "platform/files.h"
#include "platform/process.h"

namespace tonebridge {
namespace {

constexpr size_t kMaxEncoded = 180;  // well below a file name's 255 bytes

// A directory (not a link to one) of this user's whose permissions have none of `others`.
bool DirectoryOfThisUser(const std::string& path, unsigned others) {
  const TStatusOr<TFileInfo> info = LinkInfo(path);
  return info.Ok() && info.Value().kind == TFileInfo::TKind::kDirectory &&
         info.Value().owner == EffectiveUserId() && (info.Value().permissions & others) == 0;
}

// Makes `path` 0700 when it is missing; it must then be a directory of this user's that nobody
// else may enter.
TStatus EnsurePrivateDirectory(const std::string& path) {
  if (TStatus made = MakeDirectory(path, 0700); !made.Ok() && made.Code() != EEXIST) return made;
  if (!DirectoryOfThisUser(path, 077)) {
    return TStatus::Plain(EPERM, path + " is no folder of this user's alone");
  }
  return {};
}

}  // namespace

std::string DefaultHostSessionFolder() {
  const std::optional<std::string> runtime = EnvironmentVariable("XDG_RUNTIME_DIR");
  if (runtime && runtime->starts_with('/')) return *runtime + "/tonebridge";
  const std::string uid = std::to_string(EffectiveUserId());
  const std::string run_user = "/run/user/" + uid;
  // A directory of this user's (the system's /run/user/UID is 0700 as well).
  if (DirectoryOfThisUser(run_user, 022)) return run_user + "/tonebridge";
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

TStatusOr<std::string> THostSessionFiles::Path(const std::string& device) const {
  const std::string folder = folder_.empty() ? DefaultHostSessionFolder() : folder_;
  if (TStatus usable = EnsurePrivateDirectory(folder); !usable.Ok()) return usable;
  return folder + "/" + HostSessionFileName(device);
}

std::string THostSessionFiles::PathFor(const std::string& device) const {
  return Path(device).ValueOr("");
}

bool THostSessionFiles::Present(const std::string& device) const {
  const TStatusOr<std::string> path = Path(device);
  if (!path.Ok()) return false;
  const TStatusOr<TFileInfo> info = LinkInfo(path.Value());
  return info.Ok() && info.Value().kind == TFileInfo::TKind::kRegular;
}

TStatus THostSessionFiles::Set(const std::string& device) const {
  const TStatusOr<std::string> path = Path(device);
  if (!path.Ok()) return path.Status();
  // The holder, for a person who looks; the file's presence is what counts.
  return WriteFileNoFollow(path.Value(), std::to_string(ProcessId()) + "\n", 0600);
}

void THostSessionFiles::Clear(const std::string& device) const {
  if (const TStatusOr<std::string> path = Path(device); path.Ok()) {
    // A mark that is gone already, or cannot be removed, leaves nothing else to do.
    RemoveFile(path.Value()).IgnoreError();
  }
}

}  // namespace tonebridge
