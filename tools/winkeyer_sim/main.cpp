// winkeyer-sim: a simulated WinKeyer USB on a pseudo-terminal, to try Tonebridge (or any
// WinKeyer host program) without hardware. It prints the device path, answers the start-up
// exchange and prints what the keyer would key, one line per event, until SIGINT or SIGTERM.
// SIGUSR1 pulls the cable, SIGUSR2 plugs it in again; SIGHUP prints the keyer's settings;
// SIGPWR stops the keyer answering, or brings it back.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tools/winkeyer_sim/sim_arguments.h"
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
  tonebridge::SimArguments arguments;
  if (const std::optional<int> status = tonebridge::ParseSimArguments(argc, argv, arguments)) {
    return *status;
  }
  tonebridge::WinKeyerSimOptions& options = arguments.options;
  const bool raw = arguments.raw;
  const bool times = arguments.times;
  const bool timing = arguments.timing;
  const bool commands = arguments.commands;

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
