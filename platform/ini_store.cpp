#include "platform/ini_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <limits>

#include "platform/console.h"
#include "platform/strict_int.h"

namespace tonebridge {
namespace {

// Closes the descriptor it holds when it goes out of scope.
class TFd {
 public:
  explicit TFd(int fd) : fd_(fd) {}
  ~TFd() { Close(); }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  int Get() const { return fd_; }
  // Closes now and tells whether the close succeeded (a failed close can mean lost data).
  bool Close() {
    if (fd_ < 0) return true;
    const int result = ::close(fd_);
    fd_ = -1;
    return result == 0 || errno == EINTR;  // after EINTR the descriptor is gone on Linux
  }

 private:
  int fd_;
};

// Everything up to and including the space goes: blanks, tabs, carriage returns.
std::string_view Strip(std::string_view text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && static_cast<unsigned char>(text[begin]) <= ' ') ++begin;
  while (end > begin && static_cast<unsigned char>(text[end - 1]) <= ' ') --end;
  return text.substr(begin, end - begin);
}

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string Unquote(const std::string& value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

std::string OneLine(std::string_view value) {
  std::string line(value);
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return line;
}

std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

EFOpenError::EFOpenError(const std::string& path)
    : std::runtime_error("Unable to open file \"" + path + "\"") {}

EFCreateError::EFCreateError(const std::string& path)
    : std::runtime_error("Unable to create file \"" + path + "\"") {}

TIniStore::TIniStore(std::string path) : path_(std::move(path)) {
  int fd;
  do {
    fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return;  // no file yet: an empty store
    throw EFOpenError(path_);
  }
  TFd file(fd);
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(file.Get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw EFOpenError(path_);  // a directory, an I/O error
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  Parse(text);
}

void TIniStore::Parse(std::string_view text) {
  TSection* section = nullptr;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = Strip(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty()) continue;
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      sections_.push_back(TSection{std::string(line.substr(1, line.size() - 2)), {}});
      section = &sections_.back();
      continue;
    }
    if (section == nullptr) {
      preamble_.emplace_back(line);
      continue;
    }
    TEntry entry;
    const size_t equals = line.find('=');
    if (line.front() != ';' && equals != std::string_view::npos) {
      entry.is_key = true;
      entry.name = Strip(line.substr(0, equals));
      entry.value = Strip(line.substr(equals + 1));
    } else {
      entry.line = line;
    }
    section->entries.push_back(std::move(entry));
  }
}

const TIniStore::TEntry* TIniStore::FindKey(std::string_view section, std::string_view key) const {
  for (const TSection& s : sections_) {
    if (!SameName(s.name, section)) continue;
    for (const TEntry& e : s.entries) {
      if (e.is_key && SameName(e.name, key)) return &e;
    }
    return nullptr;  // only the first section of that name is read
  }
  return nullptr;
}

int32_t TIniStore::ReadInteger(std::string_view section, std::string_view key,
                               int32_t default_value) const {
  const TEntry* entry = FindKey(section, key);
  if (entry == nullptr) return default_value;
  const auto value = TryStrToInt(Unquote(entry->value));
  if (!value || *value < std::numeric_limits<int32_t>::min() ||
      *value > std::numeric_limits<int32_t>::max()) {
    return default_value;
  }
  return static_cast<int32_t>(*value);
}

std::string TIniStore::ReadString(std::string_view section, std::string_view key,
                                  std::string_view default_value) const {
  const TEntry* entry = FindKey(section, key);
  return entry == nullptr ? std::string(default_value) : Unquote(entry->value);
}

void TIniStore::WriteInteger(std::string_view section, std::string_view key, int32_t value) {
  WriteString(section, key, std::to_string(value));
}

void TIniStore::WriteString(std::string_view section, std::string_view key,
                            std::string_view value) {
  // Work on a copy so that a failed write leaves the store as it was.
  TIniStore next = *this;
  TSection* target = nullptr;
  for (TSection& s : next.sections_) {
    if (SameName(s.name, section)) {
      target = &s;
      break;
    }
  }
  if (value.empty()) {
    // Every entry of that name goes, so that the key reads as missing afterwards.
    if (target != nullptr) {
      std::erase_if(target->entries,
                    [&](const TEntry& e) { return e.is_key && SameName(e.name, key); });
    }
  } else {
    if (target == nullptr) {
      next.sections_.push_back(TSection{std::string(section), {}});
      target = &next.sections_.back();
    }
    TEntry* found = nullptr;
    for (TEntry& e : target->entries) {
      if (e.is_key && SameName(e.name, key)) {
        found = &e;
        break;
      }
    }
    if (found != nullptr) {
      found->value = OneLine(value);
    } else {
      TEntry entry;
      entry.is_key = true;
      entry.name = OneLine(key);
      entry.value = OneLine(value);
      target->entries.push_back(std::move(entry));
    }
  }
  ReplaceFile(next.Text());
  *this = std::move(next);
}

std::string TIniStore::Text() const {
  std::string text;
  for (const std::string& line : preamble_) text += line + "\n";
  for (const TSection& s : sections_) {
    if (!text.empty()) text += "\n";
    text += "[" + s.name + "]\n";
    for (const TEntry& e : s.entries) {
      text += e.is_key ? e.name + "=" + e.value + "\n" : e.line + "\n";
    }
  }
  return text;
}

void TIniStore::ReplaceFile(const std::string& text) const {
  // A symbolic link (settings kept elsewhere by the user) stays a link: its target is replaced.
  std::string target = path_;
  struct stat old_stat {};
  bool exists = ::stat(path_.c_str(), &old_stat) == 0;
  if (exists) {
    char resolved[PATH_MAX];
    if (::realpath(path_.c_str(), resolved) != nullptr) target = resolved;
    // Replacing by rename would get past a read-only file; refuse it as overwriting would.
    if (!S_ISREG(old_stat.st_mode) || ::access(target.c_str(), W_OK) != 0) {
      throw EFCreateError(path_);
    }
  }

  static std::atomic<unsigned> counter{0};
  const std::string directory = DirectoryOf(target);
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = target + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    do {
      fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) throw EFCreateError(path_);

  TFd file(fd);
  bool ok = true;
  if (exists) ok = ::fchmod(file.Get(), old_stat.st_mode & 07777) == 0;
  ok = ok && WriteAll(file.Get(), text) == 0 && ::fsync(file.Get()) == 0;
  ok = file.Close() && ok;
  ok = ok && ::rename(temp.c_str(), target.c_str()) == 0;
  if (!ok) {
    ::unlink(temp.c_str());
    throw EFCreateError(path_);
  }

  // Make the rename itself durable; the file is complete either way.
  int dir_fd;
  do {
    dir_fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (dir_fd < 0 && errno == EINTR);
  if (dir_fd >= 0) {
    TFd dir(dir_fd);
    ::fsync(dir.Get());
  }
}

}  // namespace tonebridge
