/*
 * Makes a uniquely named directory that is removed with its contents on destruction, and reads and
 * writes whole files in binary mode.
 */
#include "tests/support/temp_dir.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace tonebridge::test_support {

namespace fs = std::filesystem;

TTempDir::TTempDir() : TTempDir(fs::temp_directory_path()) {}

TTempDir::TTempDir(const fs::path& parent) {
  std::string pattern = (parent / "tonebridge_test.XXXXXX").string();
  // mkdtemp overwrites the six X's in place, so pattern must be writable and afterwards holds the
  // real path.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TTempDir::~TTempDir() {
  // With an error_code these calls report failures there instead of throwing filesystem_error out
  // of the destructor.
  std::error_code ignored;
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(path_, ignored);
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace tonebridge::test_support
