// What happened to the files of a directory while a test's action ran, as inotify saw it: how
// often each name was renamed onto (a whole replacement) and closed after writing (a write in
// place).
#pragma once

#include <functional>
#include <map>
#include <string>

namespace tonebridge::test_support {

struct TDirectoryEvents {
  std::map<std::string, int> moved_to;
  std::map<std::string, int> closed_after_write;
};

// Runs `action` and gives the events it caused in `dir` (not in its subdirectories). Adds a
// test failure when inotify is unavailable.
TDirectoryEvents WatchDirectory(const std::string& dir, const std::function<void()>& action);

}  // namespace tonebridge::test_support
