// tonebridge-headless: Tonebridge without a window, Qt or a display (`tonebridge --headless`
// runs it in its own place). See headless.h.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "app/headless.h"
#include "app/options.h"
#include "platform/console.h"

int main(int argc, char* argv[]) {
  const char* program = program_invocation_short_name;
  tonebridge::KeepStandardDescriptorsOpen();
  tonebridge::TOptions options;
  std::vector<std::string> arguments{"--headless"};  // this program is the headless mode
  arguments.insert(arguments.end(), argv + 1, argv + argc);
  try {
    options = tonebridge::ParseOptions(arguments);
  } catch (const tonebridge::EUsageError& e) {
    std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", program, e.what(),
                 program);
    return tonebridge::kExitUsage;
  }
  if (options.help) {
    std::fputs(tonebridge::UsageText(program, true).c_str(), stdout);
    return tonebridge::kExitOk;
  }
  if (options.version) {
    std::fputs(tonebridge::VersionText(program).c_str(), stdout);
    return tonebridge::kExitOk;
  }
  // Log lines go to standard output whatever reads it (a journal, a pipe): a reader that went
  // away must not end the program with the keyer in the middle of a message.
  std::signal(SIGPIPE, SIG_IGN);
  return tonebridge::RunHeadless(program, options);
}
