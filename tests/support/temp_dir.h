// A temporary directory of a test's own, and whole-file reads and writes for the files in it.
#pragma once

#include <filesystem>
#include <string>

namespace tonebridge::test_support {

// A fresh directory under the system's temporary directory (or under `parent`), removed with all
// it holds (its owner permissions are given back first, so a test may lock it). Throws
// std::runtime_error when none can be made.
class TTempDir {
 public:
  TTempDir();
  explicit TTempDir(const std::filesystem::path& parent);
  ~TTempDir();
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;
  std::string File(const std::string& name) const { return (path_ / name).string(); }
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Replaces the file at `path` with `text`, byte for byte.
void WriteFile(const std::string& path, const std::string& text);

// The file's bytes; "" when it is missing.
std::string ReadFile(const std::string& path);

}  // namespace tonebridge::test_support
