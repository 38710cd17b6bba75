// winkeyer-sim's command line: the simulator's options and the program's own that its arguments
// set, and its usage text.
#pragma once

#include <optional>

#include "tools/winkeyer_sim/winkeyer_sim_options.h"

namespace tonebridge {

struct SimArguments {
  WinKeyerSimOptions options;
  bool raw = false;       // --raw: every command's bytes in hex too
  bool times = false;     // --times: each line with the simulator's time
  bool timing = false;    // --timing: each keyed character's timing
  bool commands = false;  // --commands: commands on standard input
};

// Reads the arguments into `arguments`. Gives the exit status when the program ends here: 0 once
// --help has printed the usage on standard output, 2 once a wrong or incomplete argument has
// been told on standard error; none when the program goes on.
std::optional<int> ParseSimArguments(int argc, char** argv, SimArguments& arguments);

}  // namespace tonebridge
