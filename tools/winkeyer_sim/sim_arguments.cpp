/*
 * Turns the command line into simulator options and a few flags for the main program. One pass
 * over the arguments stores each setting as it is met, so the order of options matters only where
 * two of them write the same field. The result tells the caller how to go on: no value means start
 * the simulator, 0 means the help was printed and the program should end, and 2 means an error was
 * reported on standard error.
 */
#include "tools/winkeyer_sim/sim_arguments.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace tonebridge {
namespace {

// One text serves two uses: it goes to standard output for --help and to standard error after an
// unknown option. The ranges it quotes are typed in by hand, so a changed limit in the parser has
// to be changed here too.
constexpr const char* kUsage =
    "Usage: winkeyer-sim [OPTION]... [LINK]\n"
    "A simulated WinKeyer USB on a pseudo-terminal. Prints the device path (and makes LINK a\n"
    "symbolic link to it, removed again on exit), answers the echo test and the host open, and\n"
    "prints what the keyer would key: text, merged prosigns, speed changes, clear buffer,\n"
    "backspace, host open and close. Runs until interrupted (Ctrl-C) or terminated.\n"
    "SIGUSR1 unplugs the keyer (the host's device is hung up, LINK removed); SIGUSR2 plugs in\n"
    "a fresh one on a new pseudo-terminal (LINK made again). SIGHUP prints the keyer's\n"
    "settings (as also on exit); SIGPWR stops the keyer answering, or brings it back.\n"
    "\n"
    "  --firmware N     firmware version byte answered to host open (default 23)\n"
    "  --no-version     do not answer host open\n"
    "  --silent         answer nothing at all (a keyer that is off)\n"
    "  --status HEX,..  status bytes sent right after every echo answer, e.g. C0\n"
    "  --pot N          speed-pot reading 0-63 answered to a pot query (default 0)\n"
    "  --raw            also print every command's bytes in hex\n"
    "  --times          end each command, each keyed character (one a line, at its start),\n"
    "                   each keyer note and the SIGHUP settings with the simulator's time:\n"
    "                   '@ 1.234 s', seconds since it started\n"
    "  --stays-in-host-mode\n"
    "                   the host close 00 03 restores the settings but leaves the keyer in\n"
    "                   host mode, as a keyer whose host crashed stays\n"
    "  --unresponsive   start as a keyer that has stopped answering: it reads its line and\n"
    "                   discards what it reads, sends nothing and keys nothing\n"
    "\n"
    "A keyer like the real one (each of the options below turns it on):\n"
    "  --realistic      bytes come off the line at the line rate, text waits in a finite buffer\n"
    "                   and is keyed with Morse timing, status bytes on every change (XOFF,\n"
    "                   busy, break-in), text that does not fit is lost; prints what it keys,\n"
    "                   losses, status changes and the key going down and up (a tune 19 n,\n"
    "                   the immediate key 0B n) at its own time since the start\n"
    "  --buffer N       input buffer in bytes (default 128); XOFF above two thirds\n"
    "  --wpm N          speed 5-99 until the host sets one (default 20)\n"
    "  --time-scale F   multiplies every Morse time, e.g. 0.1 keys ten times faster (default 1)\n"
    "  --line-rate BAUD line speed, 11 bits a byte (default 1200); 0 takes bytes at once\n"
    "  --echo           send each character to the host as it is keyed (the mode register's\n"
    "                   serial echo bit does the same)\n"
    "  --echo-at-start  the serial echo goes when a character starts, not when it is keyed\n"
    "  --sticky-xoff    an XOFF that a clear buffer (0A) found stays reported until a command\n"
    "                   leaves the buffer with the fill at or below the mark\n"
    "  --sticky-buffered-speed\n"
    "                   a buffered speed (1C) lasts until 0A, 1E or the host close; a speed\n"
    "                   command (02) meanwhile does not change the speed of the text\n"
    "  --buffer-outlives-host\n"
    "                   the host close and the host open leave the buffer and the keying\n"
    "                   alone: a killed host's text is keyed on into the next host's start\n"
    "  --host-close-pause MS\n"
    "                   after the host close the keyer reads nothing for MS milliseconds, so\n"
    "                   what the host sends meanwhile is answered late (default 0)\n"
    "  --knob report|speed|never\n"
    "                   what a turn of the speed knob does while a host holds the keyer: only\n"
    "                   the report unless 02 00 is in force (default); the speed at once; never\n"
    "                   the speed, not even after 02 00\n"
    "  --timing         print each keyed character's speed and element time by the keyer's clock\n"
    "\n"
    "  --commands       read commands from standard input, one a line:\n"
    "                   knob WPM     the operator turns the speed knob to WPM\n"
    "                   paddle TEXT  the operator sends TEXT with the paddles\n"
    "  --help           show this text\n"
    "\n"
    "Example: winkeyer-sim /tmp/winkeyer   then use /tmp/winkeyer as Tonebridge's device.\n";

// Succeeds only when strtol consumes the whole text and the value lies between min and max, both
// included; otherwise out keeps its old value. "12x" fails because parsing stops at the x, and an
// empty text fails because end never moves from its start.
bool ParseNumber(const char* text, int base, long min, long max, long& out) {
  char* end = nullptr;
  // strtol signals overflow through errno and does not clear it on success, so a value left by an
  // earlier call would look like a failure.
  errno = 0;
  const long value = std::strtol(text, &end, base);
  if (errno != 0 || end == text || *end != '\0' || value < min || value > max) return false;
  out = value;
  return true;
}

// max must be at most 255, or the cast would cut off high bits. In base 16, "C0" gives 192.
bool ParseByte(const char* text, int base, int max, uint8_t& out) {
  long value = 0;
  if (!ParseNumber(text, base, 0, max, value)) return false;
  out = static_cast<uint8_t>(value);
  return true;
}

// Appends to out instead of replacing it, so a repeated --status adds its bytes to the earlier
// ones. "C0,C4" appends 0xC0 and then 0xC4. When an item is bad, the bytes before it have already
// been appended.
bool ParseHexList(const std::string& text, std::vector<uint8_t>& out) {
  size_t start = 0;
  // The comparison includes the end of the text, so an empty last item is still looked at: "C0,"
  // sets start to 3, the size of the text, and the empty item is then refused.
  while (start <= text.size()) {
    const size_t comma = text.find(',', start);
    // Without a further comma the length is counted from npos, which is at least as long as what
    // remains, so substr takes the rest.
    const std::string item = text.substr(start, comma - start);
    uint8_t byte = 0;
    if (!ParseByte(item.c_str(), 16, 0xFF, byte)) return false;
    out.push_back(byte);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return true;
}

// Accepts any finite number from 0 up. strtod also reads words such as "inf" and "nan", which the
// isfinite test turns away; out changes only on success.
bool ParseScale(const char* text, double& out) {
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(text, &end);
  if (errno != 0 || end == text || *end != '\0' || !std::isfinite(value) || value < 0) {
    return false;
  }
  out = value;
  return true;
}

// Returns the exit status along with printing the message, so a failed check can report and leave
// the parser in one statement.
int Fail(const std::string& message) {
  std::fprintf(stderr, "winkeyer-sim: %s\n", message.c_str());
  return 2;
}

}  // namespace

// Fields are written while parsing goes on, so after an error arguments may hold some of the new
// settings. Options that are not given keep the values the caller passed in.
std::optional<int> ParseSimArguments(int argc, char** argv, SimArguments& arguments) {
  WinKeyerSimOptions& options = arguments.options;
  bool& raw = arguments.raw;
  bool& times = arguments.times;
  bool& timing = arguments.timing;
  bool& commands = arguments.commands;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // An option that needs a value but stands last matches no branch of its own and ends in the
    // final one, reported as incomplete. A following argument counts as the value whatever it
    // looks like: "--wpm --echo" tries to read "--echo" as a number and fails.
    const bool has_value = i + 1 < argc;
    long number = 0;
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--firmware" && has_value) {
      uint8_t version = 0;
      // The increment steps past the value, so the loop does not take it for an option or the
      // link.
      if (!ParseByte(argv[++i], 10, 0xFF, version)) return Fail("--firmware wants a number 0-255");
      options.version = version;
    } else if (arg == "--no-version") {
      // This and --firmware write the same field, so the later of the two decides.
      options.version.reset();
    } else if (arg == "--silent") {
      options.silent = true;
    } else if (arg == "--status" && has_value) {
      if (!ParseHexList(argv[++i], options.status_after_echo)) {
        return Fail("--status wants hex bytes such as C0 or C0,C4");
      }
    } else if (arg == "--pot" && has_value) {
      uint8_t pot = 0;
      if (!ParseByte(argv[++i], 10, 63, pot)) return Fail("--pot wants a number 0-63");
      options.pot = pot;
    } else if (arg == "--raw") {
      raw = true;
    } else if (arg == "--times") {
      times = true;
    } else if (arg == "--stays-in-host-mode") {
      options.stays_in_host_mode = true;
    } else if (arg == "--unresponsive") {
      options.unresponsive = true;
    } else if (arg == "--sticky-xoff") {
      options.sticky_xoff = true;
      // Turns the realistic keyer on as well, so the option works without --realistic. Nothing in
      // this loop turns it off again, so the order does not matter.
      options.realistic = true;
    } else if (arg == "--sticky-buffered-speed") {
      options.sticky_buffered_speed = true;
      options.realistic = true;
    } else if (arg == "--buffer-outlives-host") {
      options.buffer_outlives_host = true;
      options.realistic = true;
    } else if (arg == "--host-close-pause" && has_value) {
      if (!ParseNumber(argv[++i], 10, 0, 60'000, number)) {
        return Fail("--host-close-pause wants milliseconds 0-60000");
      }
      options.host_close_pause = std::chrono::milliseconds(number);
      options.realistic = true;
    } else if (arg == "--realistic") {
      options.realistic = true;
    } else if (arg == "--buffer" && has_value) {
      if (!ParseNumber(argv[++i], 10, 1, 65535, number)) {
        return Fail("--buffer wants a number of bytes 1-65535");
      }
      options.buffer_size = static_cast<size_t>(number);
      options.realistic = true;
    } else if (arg == "--wpm" && has_value) {
      if (!ParseNumber(argv[++i], 10, 5, 99, number)) return Fail("--wpm wants a number 5-99");
      options.wpm = static_cast<int>(number);
      options.realistic = true;
    } else if (arg == "--time-scale" && has_value) {
      if (!ParseScale(argv[++i], options.time_scale)) {
        return Fail("--time-scale wants a number 0 or more, e.g. 0.1");
      }
      options.realistic = true;
    } else if (arg == "--line-rate" && has_value) {
      if (!ParseNumber(argv[++i], 10, 0, 10'000'000, number)) {
        return Fail("--line-rate wants a baud rate, or 0");
      }
      // A byte takes 11 bits on the line, so its time in nanoseconds is 11'000'000'000 divided by
      // the rate: 1200 baud gives 9'166'666 ns, about 9.2 ms, and the highest rate, 10'000'000,
      // gives 1100 ns. Rate 0 is caught first, because it would divide by zero, and stands for no
      // line time.
      options.line_byte_time =
          std::chrono::nanoseconds(number == 0 ? 0 : 11'000'000'000LL / number);
      options.realistic = true;
    } else if (arg == "--knob" && has_value) {
      const std::string knob = argv[++i];
      if (knob == "report") {
        options.knob = WinKeyerKnob::kReportOnly;
      } else if (knob == "speed") {
        options.knob = WinKeyerKnob::kSpeedAtOnce;
      } else if (knob == "never") {
        options.knob = WinKeyerKnob::kNever;
      } else {
        return Fail("--knob wants report, speed or never");
      }
      options.realistic = true;
    } else if (arg == "--timing") {
      timing = true;
      options.realistic = true;
    } else if (arg == "--commands") {
      // Leaves realistic as it is, unlike --timing and the echo options.
      commands = true;
    } else if (arg == "--echo-at-start") {
      options.echo_at_start = true;
      options.realistic = true;
    } else if (arg == "--echo") {
      options.echo = true;
      options.realistic = true;
    } else if (!arg.empty() && arg[0] != '-' && options.link_path.empty()) {
      // Only the first argument without a leading dash becomes the link. A second one finds
      // link_path already filled and is refused below, as are an empty argument and a lone "-".
      options.link_path = arg;
    } else {
      std::fprintf(stderr, "winkeyer-sim: unknown or incomplete option '%s'\n%s", arg.c_str(),
                   kUsage);
      return 2;
    }
  }
  return std::nullopt;
}

}  // namespace tonebridge
