/*
 * Derives the program's name from the path the system reports for the running executable, and
 * falls back on the name it was started by when that path cannot be read.
 */
#include "station/app_name.h"

#include <cerrno>

#include "platform/files.h"

namespace tonebridge {

std::string ApplicationNameFromPath(std::string_view executable_path) {
  const size_t slash = executable_path.rfind('/');
  std::string_view name =
      slash == std::string_view::npos ? executable_path : executable_path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
  return std::string(name);
}

std::string ExecutablePath() {
  const TStatusOr<std::string> path = ReadLink("/proc/self/exe");
  if (!path.Ok()) return "";
  std::string_view exe = path.Value();
  // An executable replaced while it runs (an update) shows as "... (deleted)".
  constexpr std::string_view kDeleted = " (deleted)";
  // Has to go before the name is taken: "prog (deleted)" has no dot, so the mark would stay in the
  // name.
  if (exe.ends_with(kDeleted)) exe.remove_suffix(kDeleted.size());
  return std::string(exe);
}

std::string ApplicationName() {
  const std::string exe = ExecutablePath();
  // This fallback is used as it stands, so an extension in it is kept.
  if (exe.empty()) return program_invocation_short_name;
  return ApplicationNameFromPath(exe);
}

}  // namespace tonebridge
