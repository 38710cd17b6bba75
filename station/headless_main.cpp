// tonebridge-headless: Tonebridge without a window, Qt or a display (`tonebridge --headless`
// runs it in its own place). See headless.h.
#include <cerrno>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/process.h"
#include "station/headless.h"
#include "station/options.h"

int main(int argc, char* argv[]) {
  const char* program = program_invocation_short_name;
  tonebridge::KeepStandardDescriptorsOpen();
  tonebridge::TOptions options;
  std::vector<std::string> arguments{"--headless"};  // this program is the headless mode
  arguments.insert(arguments.end(), argv + 1, argv + argc);
  if (const auto status = tonebridge::HandleCommandLine(program, arguments, true, options)) {
    return *status;
  }
  // Log lines go to standard output whatever reads it (a journal, a pipe): a reader that went
  // away must not end the program with the keyer in the middle of a message.
  tonebridge::IgnoreBrokenPipe();
  return tonebridge::RunHeadless(program, options);
}
