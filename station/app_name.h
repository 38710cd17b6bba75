// The program's name, taken from the running executable: it names the settings file and titles
// the error dialog.
#pragma once

#include <string>
#include <string_view>

namespace tonebridge {

// The file name of `executable_path` without its directory and its last extension:
// "/usr/local/bin/prog" gives "prog", "my.prog.bin" gives "my.prog". A leading dot does not
// start an extension (".tonebridge" stays as it is).
std::string ApplicationNameFromPath(std::string_view executable_path);

// The path of the running executable (/proc/self/exe, symbolic links resolved, without the
// " (deleted)" of an executable replaced while it runs); empty when the system does not say.
std::string ExecutablePath();

// The name of the running executable.
std::string ApplicationName();

}  // namespace tonebridge
