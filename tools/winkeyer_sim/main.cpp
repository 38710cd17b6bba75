// winkeyer-sim: a simulated WinKeyer USB on a pseudo-terminal, to try Tonebridge (or any
// WinKeyer host program) without hardware. It prints the device path, answers the start-up
// exchange and prints what the keyer would key, one line per event, until SIGINT or SIGTERM.
// SIGUSR1 pulls the cable, SIGUSR2 plugs it in again; SIGHUP prints the keyer's settings;
// SIGPWR stops the keyer answering, or brings it back.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tools/winkeyer_sim/sim_commands.h"
#include "tools/winkeyer_sim/sim_printer.h"
#include "tools/winkeyer_sim/winkeyer_sim.h"

namespace {

using tonebridge::SimPrinter;
using tonebridge::WinKeyerEvent;

volatile sig_atomic_t g_stop = 0;
volatile sig_atomic_t g_unplug = 0;
volatile sig_atomic_t g_plug = 0;
volatile sig_atomic_t g_print_settings = 0;
volatile sig_atomic_t g_toggle_answering = 0;

constexpr int kHandledSignals[] = {SIGINT, SIGTERM, SIGUSR1, SIGUSR2, SIGHUP, SIGPWR};

void OnSignal(int signal) {
  if (signal == SIGUSR1) {
    g_unplug = 1;
  } else if (signal == SIGUSR2) {
    g_plug = 1;
  } else if (signal == SIGHUP) {
    g_print_settings = 1;
  } else if (signal == SIGPWR) {
    g_toggle_answering = 1;
  } else {
    g_stop = 1;
  }
}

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

bool ParseNumber(const char* text, int base, long min, long max, long& out) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, base);
  if (errno != 0 || end == text || *end != '\0' || value < min || value > max) return false;
  out = value;
  return true;
}

bool ParseByte(const char* text, int base, int max, uint8_t& out) {
  long value = 0;
  if (!ParseNumber(text, base, 0, max, value)) return false;
  out = static_cast<uint8_t>(value);
  return true;
}

bool ParseHexList(const std::string& text, std::vector<uint8_t>& out) {
  size_t start = 0;
  while (start <= text.size()) {
    const size_t comma = text.find(',', start);
    const std::string item = text.substr(start, comma - start);
    uint8_t byte = 0;
    if (!ParseByte(item.c_str(), 16, 0xFF, byte)) return false;
    out.push_back(byte);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return true;
}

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

int Fail(const std::string& message) {
  std::fprintf(stderr, "winkeyer-sim: %s\n", message.c_str());
  return 2;
}

void PrintNow(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Waits on the printer's descriptor (and the commands', -1 for none) until something is
// pushed, text is due, a command comes or a signal comes; the signals are let through only
// while waiting here. True when the commands' descriptor is readable.
bool WaitForWork(const SimPrinter& printer, int commands, const sigset_t& waiting_mask) {
  pollfd fds[2] = {{printer.Fd(), POLLIN, 0}, {commands, POLLIN, 0}};
  const std::optional<SimPrinter::Clock::time_point> due = printer.NextFlush();
  timespec timeout{};
  if (due) {
    const auto wait =
        std::max(*due - SimPrinter::Clock::now(), SimPrinter::Clock::duration::zero());
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
    timeout = {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  }
  if (::ppoll(fds, 2, due ? &timeout : nullptr, &waiting_mask) <= 0) return false;
  return commands >= 0 && (fds[1].revents & (POLLIN | POLLHUP)) != 0;
}

}  // namespace

int main(int argc, char** argv) {
  tonebridge::WinKeyerSimOptions options;
  bool raw = false;
  bool times = false;
  bool timing = false;
  bool commands = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    long number = 0;
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--firmware" && has_value) {
      uint8_t version = 0;
      if (!ParseByte(argv[++i], 10, 0xFF, version)) return Fail("--firmware wants a number 0-255");
      options.version = version;
    } else if (arg == "--no-version") {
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
      options.line_byte_time =
          std::chrono::nanoseconds(number == 0 ? 0 : 11'000'000'000LL / number);
      options.realistic = true;
    } else if (arg == "--knob" && has_value) {
      const std::string knob = argv[++i];
      if (knob == "report") {
        options.knob = tonebridge::WinKeyerKnob::kReportOnly;
      } else if (knob == "speed") {
        options.knob = tonebridge::WinKeyerKnob::kSpeedAtOnce;
      } else if (knob == "never") {
        options.knob = tonebridge::WinKeyerKnob::kNever;
      } else {
        return Fail("--knob wants report, speed or never");
      }
      options.realistic = true;
    } else if (arg == "--timing") {
      timing = true;
      options.realistic = true;
    } else if (arg == "--commands") {
      commands = true;
    } else if (arg == "--echo-at-start") {
      options.echo_at_start = true;
      options.realistic = true;
    } else if (arg == "--echo") {
      options.echo = true;
      options.realistic = true;
    } else if (!arg.empty() && arg[0] != '-' && options.link_path.empty()) {
      options.link_path = arg;
    } else {
      std::fprintf(stderr, "winkeyer-sim: unknown or incomplete option '%s'\n%s", arg.c_str(),
                   kUsage);
      return 2;
    }
  }

  const auto started = tonebridge::SimClock::now();
  SimPrinter printer(raw, times ? std::optional(started) : std::nullopt);
  options.on_event = [&printer](const WinKeyerEvent& event) { printer.PushEvent(event); };
  options.on_keyed = [&printer, timing, started](const tonebridge::WinKeyerKeyed& keyed) {
    printer.PushKeyed(keyed.merged ? "<" + keyed.text + ">" : keyed.text, keyed.start);
    if (!timing) return;
    if (std::string line = tonebridge::DescribeTiming(keyed, started); !line.empty()) {
      printer.PushLine(std::move(line), true);
    }
  };
  options.on_lost = [&printer](size_t bytes) {
    printer.PushLine(
        "lost " + std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes") + ": buffer full",
        true);
  };
  options.on_status = [&printer](uint8_t status) {
    printer.PushLine("status " + tonebridge::DescribeStatus(status), true);
  };
  // The key output's changes at the keyer's own time, in seconds since the simulator started:
  // "key down at 3.412 s", "key up at 5.414 s (down 2.002 s)".
  tonebridge::SimClock::time_point down_at = started;
  options.on_key = [&printer, started, &down_at](const tonebridge::WinKeyerKeyChange& change) {
    const auto seconds = [](tonebridge::SimClock::duration d) {
      char text[32];
      std::snprintf(text, sizeof text, "%.3f s", std::chrono::duration<double>(d).count());
      return std::string(text);
    };
    std::string line =
        std::string(change.down ? "key down" : "key up") + " at " + seconds(change.at - started);
    if (change.down) {
      down_at = change.at;
    } else {
      line += " (down " + seconds(change.at - down_at) + ")";
    }
    printer.PushLine(line, true);
  };

  // The signals wait blocked (the simulator's thread inherits the mask) and come through only
  // in the main thread's ppoll: no wake-up is lost, and nothing runs in a handler but a flag.
  sigset_t handled;
  sigemptyset(&handled);
  for (int signal : kHandledSignals) sigaddset(&handled, signal);
  sigset_t waiting_mask;
  pthread_sigmask(SIG_BLOCK, &handled, &waiting_mask);
  for (int signal : kHandledSignals) sigdelset(&waiting_mask, signal);
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  for (int signal : kHandledSignals) sigaction(signal, &action, nullptr);

  tonebridge::WinKeyerSim sim(options);
  if (!sim.Ok()) {
    std::fprintf(stderr, "winkeyer-sim: %s\n", sim.Error().c_str());
    return 1;
  }
  const std::string& link = sim.LinkPath();
  PrintNow("WinKeyer simulator on " + sim.SlavePath());
  if (options.unresponsive) PrintNow("not answering");
  if (!link.empty()) PrintNow("linked " + link + " -> " + sim.SlavePath());
  if (options.realistic) {
    const auto byte_ns = options.line_byte_time.value_or(tonebridge::kWinKeyerByteTime).count();
    char line[200];
    std::snprintf(
        line, sizeof line, "realistic keyer: buffer %zu bytes, %d WPM, time scale %g, %s%s",
        options.buffer_size, options.wpm, options.time_scale,
        byte_ns == 0 ? "bytes taken at once"
                     : ("line " + std::to_string(11'000'000'000LL / byte_ns) + " baud").c_str(),
        options.echo ? ", echo" : "");
    PrintNow(line);
  }

  tonebridge::SimCommandReader reader(commands ? STDIN_FILENO : -1);
  while (g_stop == 0) {
    if (WaitForWork(printer, reader.Fd(), waiting_mask)) {
      for (const std::string& line : reader.ReadLines()) {
        if (line.empty()) continue;
        printer.Print(SimPrinter::Clock::now());
        printer.FlushAll();
        PrintNow(tonebridge::RunSimCommand(sim, line));
      }
    }
    if (g_unplug != 0) {
      g_unplug = 0;
      printer.Print(SimPrinter::Clock::now());
      printer.FlushAll();
      if (sim.Plugged()) {
        sim.Unplug();
        PrintNow(link.empty() ? "unplugged" : "unplugged (" + link + " removed)");
      }
    }
    if (g_plug != 0) {
      g_plug = 0;
      printer.Print(SimPrinter::Clock::now());
      printer.FlushAll();
      if (!sim.Plugged()) {
        if (sim.Plug()) {
          PrintNow("plugged in on " + sim.SlavePath());
          if (!link.empty()) PrintNow("linked " + link + " -> " + sim.SlavePath());
        } else {
          PrintNow("cannot plug in: " + sim.Error());
        }
      }
    }
    if (g_toggle_answering != 0) {
      g_toggle_answering = 0;
      printer.Print(SimPrinter::Clock::now());
      printer.FlushAll();
      sim.SetUnresponsive(!sim.Unresponsive());
      PrintNow(sim.Unresponsive() ? "not answering" : "answering again");
    }
    if (g_print_settings != 0) {
      g_print_settings = 0;
      printer.Print(SimPrinter::Clock::now());
      printer.FlushAll();
      PrintNow("settings: " + sim.Settings().Describe() + printer.Stamp(SimPrinter::Clock::now()));
    }
    printer.Print(SimPrinter::Clock::now());
  }
  const std::string settings = sim.Settings().Describe();  // before the unplug restores them
  sim.Unplug();                                            // hangs up the host and removes the link
  printer.Print(SimPrinter::Clock::now());
  printer.FlushAll();
  PrintNow("settings: " + settings);
  PrintNow("stopped");
  return 0;
}
