/*
 * Turns the command line into option values, back into arguments, and into the help and version
 * texts. One table of names and member pointers drives the parsing, the check that the window gets
 * no headless option, and the hand-over, so these three cannot disagree; the help text is written
 * by hand and must be kept in step. Mistakes travel as EUsageError from the parser to
 * HandleCommandLine, which turns them into a message and an exit status.
 */
#include "station/options.h"

#include "platform/console.h"
#include "tonebridge_version.h"

namespace tonebridge {
namespace {

// Pairs an option's spelling with the member it fills. The member pointer lets one loop read or
// set the field on whichever TOptions object is at hand.
struct TValueOption {
  const char* name;
  std::optional<std::string> TOptions::*field;
};

// The row order is the order in which OptionArguments writes options out, whatever order they were
// typed in. Options without a value are matched in ParseOptions itself and don't belong here.
constexpr TValueOption kValueOptions[] = {
    {"--config", &TOptions::config},   {"--port", &TOptions::port},
    {"--device", &TOptions::device},   {"--speed", &TOptions::speed},
    {"--forward", &TOptions::forward}, {"--listen", &TOptions::listen},
    {"--allow", &TOptions::allow},     {"--dialect", &TOptions::dialect},
};

}  // namespace

TOptions ParseOptions(const std::vector<std::string>& arguments) {
  TOptions options;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // No positional arguments exist, so anything after the marker is a mistake; a marker at the
    // very end just stops the loop, and the headless check below still runs.
    if (argument == "--") {
      if (i + 1 < arguments.size()) {
        throw EUsageError("unexpected argument '" + arguments[i + 1] + "'");
      }
      break;
    }
    if (argument == "--help" || argument == "-h") {
      options.help = true;
      continue;
    }
    if (argument == "--version" || argument == "-V") {
      options.version = true;
      continue;
    }
    if (argument == "--headless") {
      options.headless = true;
      continue;
    }
    // Without an equals sign find gives npos and the name is the whole argument. For --port=6790
    // equals is 6, so the name is --port and the value starts at index 7. --help=1 missed the
    // exact matches above and is refused as unrecognized.
    const size_t equals = argument.find('=');
    const std::string name = argument.substr(0, equals);
    const TValueOption* option = nullptr;
    for (const TValueOption& candidate : kValueOptions) {
      if (name == candidate.name) option = &candidate;
    }
    if (option == nullptr) {
      if (argument.starts_with("-")) throw EUsageError("unrecognized option '" + argument + "'");
      throw EUsageError("unexpected argument '" + argument + "'");
    }
    std::string value;
    if (equals != std::string::npos) {
      value = argument.substr(equals + 1);
    } else if (i + 1 < arguments.size()) {
      // The next argument is taken as it stands, even with a leading dash, and the increment keeps
      // the loop from reading it again as an option.
      value = arguments[++i];
    } else {
      throw EUsageError("option '" + name + "' requires an argument");
    }
    // A repeated option overwrites the earlier value, so the last one counts.
    options.*(option->field) = value;
  }
  // Checked after the loop so that --headless may come anywhere, even behind the options that need
  // it. --config is the one value option the window takes too, and a call for help or the version
  // lifts the check.
  if (!options.headless && !options.help && !options.version) {
    for (const TValueOption& option : kValueOptions) {
      if (option.field != &TOptions::config && (options.*(option.field)).has_value()) {
        throw EUsageError(std::string("option '") + option.name + "' needs --headless");
      }
    }
  }
  return options;
}

std::vector<std::string> OptionArguments(const TOptions& options) {
  std::vector<std::string> arguments;
  for (const TValueOption& option : kValueOptions) {
    // Tests for presence, not content: an option given an empty text still yields its name and an
    // empty argument.
    if (const std::optional<std::string>& value = options.*(option.field)) {
      arguments.push_back(option.name);
      arguments.push_back(*value);
    }
  }
  return arguments;
}

std::string UsageText(const std::string& program, bool headless_program) {
  const std::string headless_options =
      "[--config FILE] [--port PORT] [--device DEVICE] [--speed WPM]\n"
      "                   [--forward HOST:PORT] [--listen ADDRESS] [--allow LIST]\n"
      "                   [--dialect tonebridge|cwdaemon]\n";
  std::string text;
  if (headless_program) {
    text = "Usage: " + program + " " + headless_options +
           "Keys Morse code on a WinKeyer USB for logging and contest programs that speak the\n"
           "cwdaemon UDP protocol (tlf and others), without a window and without a display: it\n"
           "starts the server, opens the keyer, and writes its log and trace lines to standard\n"
           "output until SIGTERM or SIGINT. It never writes the settings file.\n"
           "\n";
  } else {
    text = "Usage: " + program + " [--config FILE]\n" + "  or:  " + program + " --headless " +
           headless_options +
           "Keys Morse code on a WinKeyer USB for logging and contest programs that speak the\n"
           "cwdaemon UDP protocol (tlf and others).\n"
           "\n"
           "Without --headless it shows its window; start the server and open the keyer there.\n"
           "With --headless it runs without a window and without a display: it starts the\n"
           "server, opens the keyer, and writes its log and trace lines to standard output until\n"
           "SIGTERM or SIGINT.\n"
           "\n";
  }
  // Marks, in the window program's help, the options that need --headless; the headless program
  // shows the same lines without the prefix.
  const std::string mode = headless_program ? "" : "headless: ";
  text +=
      "  --config FILE        settings file (default: $XDG_CONFIG_HOME/tonebridge.cfg, or\n"
      "                       ~/.config/tonebridge.cfg); the headless mode never writes it\n";
  if (!headless_program) text += "  --headless           run without a window\n";
  text += "  --port PORT          " + mode + "UDP command port, over the settings file's\n" +
          "  --device DEVICE      " + mode + "the keyer's serial device, over the file's\n" +
          "  --speed WPM          " + mode + "keying speed, over the settings file's\n" +
          "  --forward HOST:PORT  " + mode + "forward to a cwdaemon at HOST:PORT instead of\n" +
          "                       opening a WinKeyer\n" + "  --listen ADDRESS     " + mode +
          "listen on this IPv4 address only (default\n" +
          "                       0.0.0.0, every address; 127.0.0.1 keeps the station local)\n" +
          "  --allow LIST         " + mode + "take messages only from these IPv4 addresses and\n" +
          "                       a.b.c.d/N blocks, separated by commas (default: everyone)\n" +
          "  --dialect NAME       " + mode + "how messages are read: tonebridge (text, speed,\n" +
          "                       abort: the default) or cwdaemon (all of cwdaemon's\n"
          "                       requests), over the settings file's\n"
          "  -h, --help           show this text and exit\n"
          "  -V, --version        show the version and exit\n"
          "\n"
          "Exit status: 0 after a normal end, 1 when the command port cannot be bound, 2 for a\n"
          "bad option, a value that is not a number or out of range, or a forward host that\n"
          "does not exist.\n";
  return text;
}

std::string VersionText(const std::string& program) {
  return program + " " + kVersion +
         "\n"
         "Copyright (C) 2026 the Tonebridge developers.\n"
         "License GPLv2+: GNU GPL version 2 or later <https://gnu.org/licenses/gpl.html>.\n"
         "This is free software: you are free to change and redistribute it.\n"
         "There is NO WARRANTY, to the extent permitted by law.\n";
}

std::optional<int> HandleCommandLine(const std::string& program,
                                     const std::vector<std::string>& arguments,
                                     bool headless_program, TOptions& options) {
  try {
    // The caller's options change only when parsing succeeds. A mistake wins over a request for
    // help: --help --bogus ends with status 2, because the parser throws before help is looked at.
    options = ParseOptions(arguments);
  } catch (const EUsageError& e) {
    // The exit status says it when the words cannot be shown (standard error closed).
    WriteStderr(program + ": " + e.what() + "\nTry '" + program +
                " --help' for more information.\n")
        .IgnoreError();
    return kExitUsage;
  }
  // Asked for and shown whole; a reader that went away has nothing to be told.
  if (options.help) {
    WriteStdout(UsageText(program, headless_program)).IgnoreError();
    return kExitOk;
  }
  if (options.version) {
    WriteStdout(VersionText(program)).IgnoreError();
    return kExitOk;
  }
  return std::nullopt;
}

}  // namespace tonebridge
