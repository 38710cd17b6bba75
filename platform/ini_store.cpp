/*
 * Turns INI text into ordered lists of sections and entries and back again. The constructor vets
 * and reads the file, then hands the text to Parse; FromText goes to Parse directly. Reads look a
 * key up through FindKey and leave the store alone. A write travels as a TIniBatch: Applied copies
 * the store and runs Set on the copy, Text renders it, ReplaceFileAtomically puts it on disk, and
 * only then does the copy become the store. The file is read at construction alone, so an edit
 * made to it later by another program is overwritten by the next write.
 */
#include "platform/ini_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <utility>

#include "platform/atomic_file.h"
#include "platform/strict_int.h"
#include "platform/sys_call.h"

namespace tonebridge {
namespace {

// Closes the descriptor when it goes out of scope.
struct TCloser {
  // Owned, and closed without a check, so a TCloser is made only once open has succeeded.
  int fd;
  ~TCloser() { ::close(fd); }
};

// Why the file with status `st` is not read as settings; empty when it may be.
std::string Refusal(const struct stat& st) {
  // The kind is tested before the size: a device such as /dev/zero usually reports size 0 and
  // would pass the size limit.
  if (!S_ISREG(st.st_mode)) {
    const char* kind = S_ISDIR(st.st_mode)    ? "a directory"
                       : S_ISFIFO(st.st_mode) ? "a FIFO"
                       : S_ISCHR(st.st_mode)  ? "a character device"
                       : S_ISBLK(st.st_mode)  ? "a block device"
                       : S_ISSOCK(st.st_mode) ? "a socket"
                                              : "not a file";
    return std::string("not a regular file (") + kind + ")";
  }
  // A file of exactly 1048576 bytes is accepted, one of 1048577 is refused.
  if (st.st_size > static_cast<off_t>(kMaxSettingsFileSize)) {
    return "larger than 1 MiB (" + std::to_string(st.st_size) + " bytes)";
  }
  return "";
}

// Everything up to and including the space goes: blanks, tabs, carriage returns.
std::string_view Strip(std::string_view text) {
  // Bytes are compared as unsigned, since with a signed char the bytes of UTF-8 text would be
  // negative and count as blanks. The result is a view into the caller's text and must not outlive
  // it.
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && static_cast<unsigned char>(text[begin]) <= ' ') ++begin;
  while (end > begin && static_cast<unsigned char>(text[end - 1]) <= ' ') --end;
  return text.substr(begin, end - begin);
}

// Folds ASCII letters only, whatever the locale; names that differ in the case of an accented
// letter stay different.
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

// Takes off one pair of quotes and knows no escapes: ""a"" becomes "a". The size check keeps a
// lone quote from counting as both ends of a pair.
std::string Unquote(const std::string& value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

// Each CR or LF becomes one blank, so CRLF leaves two and the length does not change.
std::string OneLine(std::string_view value) {
  std::string line(value);
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return line;
}

}  // namespace

std::string CommentHint(std::string_view value) {
  // The hint starts with a blank so that it can be appended straight to a message.
  if (value.find(';') == std::string_view::npos) return {};
  return " (a comment must stand on a line of its own, not after a value)";
}

EFOpenError::EFOpenError(const std::string& path)
    : std::runtime_error("Unable to open file \"" + path + "\"") {}

EFOpenError::EFOpenError(const std::string& path, const std::string& reason)
    : std::runtime_error("Unable to open file \"" + path + "\": " + reason) {}

EFCreateError::EFCreateError(const std::string& path, TStatus cause)
    : std::runtime_error("Unable to create file \"" + path + "\""), cause_(std::move(cause)) {}

TIniStore::TIniStore(std::string path) : path_(std::move(path)) {
  // Only a regular file of a bounded size is read: a device (/dev/zero), a FIFO or a directory
  // named as the settings file must neither hold up the program nor fill its memory. It is
  // looked at before it is opened (opening a device can act on it), and again once open, since
  // the name may have been given to another file in between; the open itself cannot block.
  struct stat st {};
  if (const auto looked = SysCallOnce([&] { return ::stat(path_.c_str(), &st); }); !looked.Ok()) {
    if (looked.Code() == ENOENT || looked.Code() == ENOTDIR) return;  // no file yet: empty
    throw EFOpenError(path_);
  }
  if (const std::string refusal = Refusal(st); !refusal.empty()) throw EFOpenError(path_, refusal);
  // The status may be stale by now. O_NONBLOCK keeps a FIFO put in the file's place from waiting
  // for a writer, O_NOCTTY keeps a terminal from becoming the controlling one.
  const auto opened =
      SysCall([&] { return ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY); });
  if (!opened.Ok()) {
    // The file can vanish between stat and open; that counts as no file, as above.
    if (opened.Code() == ENOENT || opened.Code() == ENOTDIR) return;
    throw EFOpenError(path_);
  }
  const int fd = opened.value;
  const TCloser closer{fd};
  // Overwrites `st` with the status of what was really opened, so the second Refusal judges the
  // very file that is read below.
  if (::fstat(fd, &st) != 0) throw EFOpenError(path_);
  if (const std::string refusal = Refusal(st); !refusal.empty()) throw EFOpenError(path_, refusal);
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = SysCall([&] { return ::read(fd, buffer, sizeof buffer); }).value;
    if (n < 0) throw EFOpenError(path_);  // an I/O error
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
    // Checked after each block, so `text` passes the limit by at most one buffer, 4096 bytes.
    if (text.size() > kMaxSettingsFileSize) {  // it grew while being read
      throw EFOpenError(path_, "larger than 1 MiB");
    }
  }
  Parse(text);
}

TIniStore TIniStore::FromText(std::string path, std::string_view text) {
  TIniStore store;
  store.path_ = std::move(path);
  store.Parse(text);
  return store;
}

void TIniStore::Parse(std::string_view text) {
  // Points into sections_, whose elements may move on push_back; it is therefore set anew right
  // after each one.
  TSection* section = nullptr;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    // Without a final line break `end` is npos and substr takes the whole rest, so an unfinished
    // last line is parsed too.
    const std::string_view line = Strip(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // Blank lines are dropped here; Text puts its own between sections.
    if (line.empty()) continue;
    // Tested before "=", so the line "[a]=[b]" is a header for the section "a]=[b", not a key.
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
    // Only ';' marks a comment: "#a=b" is a key named "#a". The split is at the first "=", so
    // "device=a=b" has the value "a=b".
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

// The pointer leads into sections_ and holds only until the store is changed.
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
  // Checked before the cast, which would turn 4294967296 into 0.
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

// Changes memory only. It picks the first section of the name, as FindKey does, so a write lands
// where a read will look.
void TIniStore::Set(std::string_view section, std::string_view key, std::string_view value) {
  TSection* target = nullptr;
  for (TSection& s : sections_) {
    if (SameName(s.name, section)) {
      target = &s;
      break;
    }
  }
  // Handled before a missing section is created, so removing a key from an unknown section adds no
  // empty header.
  if (value.empty()) {
    // Every entry of that name goes, so that the key reads as missing afterwards.
    if (target != nullptr) {
      std::erase_if(target->entries,
                    [&](const TEntry& e) { return e.is_key && SameName(e.name, key); });
    }
    return;
  }
  if (target == nullptr) {
    sections_.push_back(TSection{std::string(section), {}});
    target = &sections_.back();
  }
  // The first match keeps its place and the spelling of its name. Later duplicates are left alone;
  // FindKey does not reach them.
  for (TEntry& e : target->entries) {
    if (e.is_key && SameName(e.name, key)) {
      e.value = OneLine(value);
      return;
    }
  }
  TEntry entry;
  entry.is_key = true;
  entry.name = OneLine(key);
  entry.value = OneLine(value);
  target->entries.push_back(std::move(entry));
}

void TIniStore::WriteString(std::string_view section, std::string_view key,
                            std::string_view value) {
  TIniBatch batch;
  batch.WriteString(section, key, value);
  Write(batch);
}

TIniStore TIniStore::Applied(const TIniBatch& batch) const {
  // Each Set sees the result of the ones before it: the last value for a key wins, and a key
  // removed and then written again moves to the end of its section.
  TIniStore next = *this;
  for (const TIniBatch::TWrite& w : batch.writes_) next.Set(w.section, w.key, w.value);
  return next;
}

void TIniStore::Write(const TIniBatch& batch) {
  // Work on a copy so that a failed write leaves the store as it was.
  TIniStore next = Applied(batch);
  if (TStatus saved = ReplaceFileAtomically(path_, next.Text()); !saved.Ok()) {
    throw EFCreateError(path_, std::move(saved));
  }
  *this = std::move(next);
}

void TIniBatch::WriteString(std::string_view section, std::string_view key,
                            std::string_view value) {
  // Copies the three texts, so the caller's views need not outlive the call.
  writes_.push_back(TWrite{std::string(section), std::string(key), std::string(value)});
}

void TIniBatch::WriteInteger(std::string_view section, std::string_view key, int32_t value) {
  WriteString(section, key, std::to_string(value));
}

std::string TIniStore::Text() const {
  std::string text;
  for (const std::string& line : preamble_) text += line + "\n";
  for (const TSection& s : sections_) {
    // Separates a section from whatever precedes it, the preamble included. Since Parse drops
    // blank lines, they do not pile up over repeated reads and writes.
    if (!text.empty()) text += "\n";
    text += "[" + s.name + "]\n";
    for (const TEntry& e : s.entries) {
      text += e.is_key ? e.name + "=" + e.value + "\n" : e.line + "\n";
    }
  }
  return text;
}

}  // namespace tonebridge
