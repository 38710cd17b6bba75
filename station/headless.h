// The headless Tonebridge: the command server and the keyer with no window and no display, for
// a station computer without a desktop or a small always-on box. It reads the settings file
// (never writes it), takes the options over the file's values for this run, starts the server,
// opens the keyer (or forwards to a cwdaemon), and writes the log and trace lines to standard
// output until SIGTERM or SIGINT; then the keyer gets its host close and the program ends.
#pragma once

#include "station/options.h"

namespace tonebridge {

// Runs until told to stop. Gives the exit status: kExitOk after SIGTERM/SIGINT, kExitFailure
// when the port cannot be bound (or the server stops on a read error), kExitUsage for a value
// that does not convert or a forward destination that cannot be used. Messages for the last two
// go to standard error as "`program`: ...".
int RunHeadless(const char* program, const TOptions& options);

}  // namespace tonebridge
