// The settings file: INI text read whole when the store is made and rewritten whole on every
// write. Section and key names match without ASCII case, the first match wins; a value between
// matching quotes (" or ') reads without them. Comments, other sections and lines before the
// first section stay where they stood. Every write replaces the file atomically (a temporary
// file in the same directory, flushed to disk, renamed over the old one, whose permissions it
// keeps), so the file on disk is always either the old one or the new one, complete; several
// values written together in one batch make one replacement. Section and key names are the
// program's own: a name with a line break, or a key name that holds "=" or starts with ";" or
// "[", does not read back as written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/status.h"

namespace tonebridge {

// What to add to the line that refuses a settings value: a value that holds ';' most likely
// carries a comment written after it, which the format reads as part of the value, so the
// line says that a comment must stand on a line of its own. Empty for any other value.
std::string CommentHint(std::string_view value);

// The largest settings file that is read.
inline constexpr size_t kMaxSettingsFileSize = 1024 * 1024;

// The file exists but cannot be read: "Unable to open file \"path\"", or, for a file that is
// not read at all, with the reason after a colon: "Unable to open file \"/dev/zero\": not a
// regular file (a character device)".
class EFOpenError : public std::runtime_error {
 public:
  explicit EFOpenError(const std::string& path);
  EFOpenError(const std::string& path, const std::string& reason);
};

// The file cannot be created or replaced: "Unable to create file \"path\"". The cause is beside
// the message: the step that failed and its OS error.
class EFCreateError : public std::runtime_error {
 public:
  EFCreateError(const std::string& path, TStatus cause);
  const TStatus& Cause() const { return cause_; }

 private:
  TStatus cause_;
};

// Writes gathered to be made with one replacement of the file (TIniStore::Write). Each has the
// effect of TIniStore::WriteString, in the order they were added.
class TIniBatch {
 public:
  void WriteString(std::string_view section, std::string_view key, std::string_view value);
  void WriteInteger(std::string_view section, std::string_view key, int32_t value);

 private:
  friend class TIniStore;
  struct TWrite {
    std::string section;
    std::string key;
    std::string value;
  };
  std::vector<TWrite> writes_;
};

class TIniStore {
 public:
  // Reads `path`. A missing file (or missing directory) gives an empty store; a file that
  // exists but cannot be read raises EFOpenError. What is not a regular file (a device, a FIFO,
  // a directory), and a file larger than kMaxSettingsFileSize, is refused with EFOpenError and
  // its reason before anything is read from it, without blocking. Never creates anything.
  explicit TIniStore(std::string path);

  // A store holding `text` as if it had been read from `path`; no file is touched until a write.
  static TIniStore FromText(std::string path, std::string_view text);

  // The stored text converted strictly (blanks, sign, "$"/"x"/"0x"/"%"/"&" prefixes); the
  // default when the key is missing, or its text does not convert or exceed 32 bits.
  int32_t ReadInteger(std::string_view section, std::string_view key, int32_t default_value) const;

  // The stored text, quotes stripped, even when empty; the default only when the key is missing.
  std::string ReadString(std::string_view section, std::string_view key,
                         std::string_view default_value) const;

  // WriteString with the value in signed decimal.
  void WriteInteger(std::string_view section, std::string_view key, int32_t value);

  // A non-empty value replaces the key's value in place, or is appended at the end of its
  // section (the section is created at the end of the file when missing); an empty value
  // removes the key. Then the whole file is replaced. Line breaks in the value are written as
  // blanks, so a value can never add lines of its own. Raises EFCreateError when the file
  // cannot be replaced (no directory, no write permission on it, or a read-only file); the
  // store and the file then stay as they were.
  void WriteString(std::string_view section, std::string_view key, std::string_view value);

  // Makes every write of `batch`, in order, then replaces the file once: on disk the file holds
  // all of them or none. The file is replaced even when the batch is empty. Raises EFCreateError
  // as WriteString does; the store and the file then stay as they were.
  void Write(const TIniBatch& batch);

  // The store as Write(batch) would leave it, in memory only: nothing is written.
  TIniStore Applied(const TIniBatch& batch) const;

  const std::string& FileName() const { return path_; }

  // The file as the next write would leave it (LF line ends).
  std::string Text() const;

 private:
  struct TEntry {
    bool is_key = false;  // false: a comment or a line without "=", kept as it stood
    std::string name;     // key name as it stands in the file
    std::string value;    // raw value, quotes included
    std::string line;     // the whole stripped line, for entries that are not keys
  };
  struct TSection {
    std::string name;
    std::vector<TEntry> entries;
  };

  TIniStore() = default;
  void Parse(std::string_view text);
  const TEntry* FindKey(std::string_view section, std::string_view key) const;
  void Set(std::string_view section, std::string_view key, std::string_view value);

  std::string path_;
  std::vector<std::string> preamble_;  // lines before the first section header
  std::vector<TSection> sections_;
};

}  // namespace tonebridge
