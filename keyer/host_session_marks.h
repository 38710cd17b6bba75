// Where the WinKeyer backend notes that it has a keyer in host mode: set after a successful
// open, cleared by the host close and when the line is lost with its device. A note found at
// the next open says that the last host did not end cleanly (it crashed or was killed), so the
// keyer may still be in host mode, even with a command half sent; the open then brings it back
// to a known state first. The backend makes no system calls of its own for it: the facade hands
// it the marker files of host_session_file.h, tests hand it what they like. Empty functions keep
// no notes.
#pragma once

#include <functional>
#include <string>

namespace tonebridge {

struct THostSessionMarks {
  std::function<bool(const std::string& device)> Present;
  std::function<void(const std::string& device)> Set;
  std::function<void(const std::string& device)> Clear;
};

}  // namespace tonebridge
