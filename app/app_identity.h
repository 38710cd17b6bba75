// Who the program is: its name, taken from the running executable, and its icon.
#pragma once

#include <QIcon>
#include <string>
#include <string_view>

namespace tonebridge {

// The file name of `executable_path` without its directory and its last extension:
// "/usr/local/bin/prog" gives "prog", "my.prog.bin" gives "my.prog". A leading dot does not
// start an extension (".tonebridge" stays as it is).
std::string ApplicationNameFromPath(std::string_view executable_path);

// The name of the running executable (/proc/self/exe, symbolic links resolved). It names the
// settings file and titles the error dialog.
std::string ApplicationName();

// The application icon: one image for each of 256, 128, 64, 48, 32 and 16 pixels.
QIcon ApplicationIcon();

}  // namespace tonebridge
