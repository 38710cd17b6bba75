// The process's own calls: who it is, its environment, and the ways it ends or turns into
// another program.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/status.h"

namespace tonebridge {

pid_t ProcessId();
uid_t EffectiveUserId();
// The login name of the effective user, from the password database.
TStatusOr<std::string> EffectiveUserName();

// The value of the environment variable `name`; none when it is not set.
std::optional<std::string> EnvironmentVariable(const char* name);

// Runs the program at `path` in place of this process, with `arguments` after its own name
// (`path`). Returns only when it could not: with the failure.
TStatus ReplaceProcess(const std::string& path, std::vector<std::string> arguments);

// Ends the process at once with `status`: no exit handlers, no destructors, nothing flushed.
[[noreturn]] void EndProcessNow(int status);

// Holds the calling thread for `length` (the whole of it: a signal does not cut it short).
void SleepFor(std::chrono::microseconds length);

// A write to a pipe or socket whose reader went away fails with EPIPE instead of ending the
// program (SIGPIPE ignored).
void IgnoreBrokenPipe();

}  // namespace tonebridge
