// Whole-file replacement that a crash cannot cut: the new text goes to a temporary file beside
// the target ("<target>.tmp-<pid>-<n>"), is flushed to disk and renamed over the target, so the
// file is always the complete old one or the complete new one. Temporaries that a process left
// behind when it died are removed by the next replacement of the same file.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/status.h"

namespace tonebridge {

// Replaces the file at `path` with `text`. A symbolic link stays a link: its target is replaced.
// An existing file keeps its permissions; a read-only file, or one that is not a regular file,
// is refused. Fails, naming the step and its cause ("creating the temporary file [2]: No such
// file or directory"), when the file cannot be replaced (no directory, no write permission, a
// full disk); the old file then stays as it was and no temporary is left.
TStatus ReplaceFileAtomically(const std::string& path, std::string_view text);

// The process id in `name` when it is the name (without directory) of a temporary made for the
// file named `file_name`; nullopt for any other name.
std::optional<pid_t> TemporaryOwner(std::string_view name, std::string_view file_name);

// Removes the temporaries of `target` (a path, links already resolved) whose process no longer
// exists. Temporaries of a live process, of this process and of other files stay.
void RemoveStaleTemporaries(const std::string& target);

}  // namespace tonebridge
