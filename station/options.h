// The command line of both programs: the window (`tonebridge`) and the headless loop
// (`tonebridge-headless`, which `tonebridge --headless` runs in its place). Parsed before any
// window toolkit exists, so --help, --version and mistakes need no display.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tonebridge {

struct TOptions {
  bool help = false;
  bool version = false;
  bool headless = false;
  std::optional<std::string> config;   // settings file instead of the default one
  std::optional<std::string> port;     // headless: command port text, over the file's
  std::optional<std::string> device;   // headless: keyer device, over the file's
  std::optional<std::string> speed;    // headless: speed text, over the file's
  std::optional<std::string> forward;  // headless: HOST:PORT of a cwdaemon to forward to
  std::optional<std::string> listen;   // headless: the address to listen on, over the file's
  std::optional<std::string> allow;    // headless: the senders allowed, over the file's
  std::optional<std::string> dialect;  // headless: tonebridge or cwdaemon, over the file's
};

// A command line that cannot be used: an unknown option, a missing value, an argument left
// over, or a headless option given to the window. The message names the mistake.
class EUsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses `arguments` (without the program name). Options take their value as the next
// argument or after "=" (--port=6789); "--" ends the options.
TOptions ParseOptions(const std::vector<std::string>& arguments);

// The arguments that give `options` again (for the window handing over to the headless loop).
std::vector<std::string> OptionArguments(const TOptions& options);

// The text of --help and --version for `program` (the name it was started as); the headless
// program's help leaves out what only the window has.
std::string UsageText(const std::string& program, bool headless_program = false);
std::string VersionText(const std::string& program);

// The command line as `program` starts: parses `arguments` into `options`. Gives the exit status
// when the program ends here: a usage mistake (told on standard error, status 2), or --help or
// --version (their text on standard output, status 0); nothing when it goes on.
std::optional<int> HandleCommandLine(const std::string& program,
                                     const std::vector<std::string>& arguments,
                                     bool headless_program, TOptions& options);

// Exit statuses of both programs.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;  // the command port cannot be bound, or a start failure
inline constexpr int kExitUsage = 2;    // a bad option, or a value that does not convert

}  // namespace tonebridge
