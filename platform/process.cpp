/*
 * Wraps the process-level system and library calls: identity, environment, replacing or ending the
 * program, sleeping and the SIGPIPE setting.
 */
#include "platform/process.h"

#include <pwd.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <thread>

#include "platform/sys_call.h"

namespace tonebridge {

pid_t ProcessId() {
  return ::getpid();
}

uid_t EffectiveUserId() {
  return ::geteuid();
}

TStatusOr<std::string> EffectiveUserName() {
  std::vector<char> buffer(4096);
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r gives its error number itself rather than in errno.
  if (const int error = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found);
      error != 0) {
    return TStatus::Error(error);
  }
  // A user without an entry is no error to getpwuid_r: it returns 0 and leaves the result null, so
  // that case gets its own code here.
  if (found == nullptr) return TStatus::Error(ENOENT);
  return std::string(found->pw_name);
}

std::optional<std::string> EnvironmentVariable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  // Copied, since a later change to the environment may invalidate what getenv points to.
  return std::string(value);
}

TStatus ReplaceProcess(const std::string& path, std::vector<std::string> arguments) {
  // The pointers borrow the text of path and arguments, which both live until execv returns; execv
  // finds the end of the list by the null pointer.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  return SysCallOnce([&] { return ::execv(path.c_str(), argv.data()); }).status;
}

void EndProcessNow(int status) {
  ::_exit(status);
}

void SleepFor(std::chrono::microseconds length) {
  std::this_thread::sleep_for(length);
}

void IgnoreBrokenPipe() {
  std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace tonebridge
