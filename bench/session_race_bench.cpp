// Races unplug and replug of the simulated keyer against the keyer session, with a message
// every 20 ms and the machine loaded by busy threads. Each cycle pulls the cable of an online
// keyer, plugs it in, pulls it again at a random moment of the reopen's exchange and plugs it in
// again 0, 20 ms, up to 150 ms or 300 to 800 ms later; then the session must come online again by
// itself. Prints: cycles reopened and missed; "false online" (the session online while its keyer is
// not open, or online on a keyer that was never put in host mode); messages and characters given
// while the keyer was away, and how many of those characters no "Not keyed" count included;
// the last replug to online, median and maximum; the machine's load.
// Usage: session_race_bench [CYCLES [BUSY_THREADS]]   (defaults 500 and 1)
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "keyer/uCWKeying.h"
#include "platform/loop_contract.h"
#include "station/keyer_session.h"
#include "station/station.h"
#include "tools/winkeyer_sim/winkeyer_sim.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tonebridge::TKeyerSession;

std::string LoadAverage() {
  std::ifstream file("/proc/loadavg");
  std::string one, five, fifteen;
  file >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

struct TFigures {
  int reopened = 0;
  int missed = 0;
  int false_online = 0;
  long messages_away = 0;
  long characters_away = 0;
  long uncounted = 0;
  long messages = 0;
  std::vector<double> replug_to_online_ms;
};

class TRace {
 public:
  explicit TRace(const std::string& link) : sim_(Options(link)), link_(link), station_(Setup()) {
    keyer_.DebugMode = false;  // the figures alone on standard output
    session_.ReopenSpeed = [] { return uint16_t{25}; };
  }

  bool Start() {
    if (!sim_.Ok()) {
      std::fprintf(stderr, "session_race_bench: %s\n", sim_.Error().c_str());
      return false;
    }
    return session_.Open(link_, [] { return uint16_t{25}; });
  }

  // One cycle; gives false when the keyer did not come back within 15 s.
  bool Cycle(std::mt19937& random, TFigures& figures) {
    std::uniform_int_distribution<int> during_open(0, 300);
    std::uniform_int_distribution<int> replug_choice(0, 3);
    std::uniform_int_distribution<int> replug_random(0, 150);
    sim_.Unplug();
    RunFor(std::chrono::milliseconds(std::uniform_int_distribution<int>(5, 60)(random)), figures);
    sim_.Plug();
    RunFor(std::chrono::milliseconds(during_open(random)), figures);  // the reopen is under way
    sim_.Unplug();
    const int choice = replug_choice(random);
    std::chrono::milliseconds away = 0ms;  // 0, 20 ms, up to 150 ms, or 300 to 800 ms
    if (choice == 1) away = 20ms;
    if (choice == 2) away = std::chrono::milliseconds(replug_random(random));
    if (choice == 3) away = std::chrono::milliseconds(300 + replug_random(random) * 10 / 3);
    RunFor(away, figures);
    sim_.Plug();
    const Clock::time_point plugged = Clock::now();
    const Clock::time_point give_up = plugged + 15s;
    while (session_.State() != TKeyerSession::TState::kOnline && Clock::now() < give_up) {
      RunFor(5ms, figures);
    }
    if (session_.State() != TKeyerSession::TState::kOnline) {
      ++figures.missed;
      return false;
    }
    figures.replug_to_online_ms.push_back(
        std::chrono::duration<double, std::milli>(Clock::now() - plugged).count());
    // Online must be true: the keyer is open and in host mode on the pty plugged in last.
    if (!keyer_.Active || !sim_.HostMode()) ++figures.false_online;
    ++figures.reopened;
    return true;
  }

  int Lines(const std::string& line) const {
    return static_cast<int>(std::count(log_.begin(), log_.end(), line));
  }

 private:
  static tonebridge::WinKeyerSimOptions Options(const std::string& link) {
    tonebridge::WinKeyerSimOptions options;
    options.link_path = link;
    return options;
  }

  tonebridge::TStation::TSetup Setup() {
    tonebridge::TStation::TSetup setup;
    setup.report = [this](const tonebridge::TStationReport& report) {
      if (report.kind == tonebridge::TStationReport::TKind::kLogLine) log_.push_back(report.text);
    };
    return setup;
  }

  // The front-end's loop over the station's list for `length`, with a message every 20 ms.
  void RunFor(std::chrono::milliseconds length, TFigures& figures) {
    const Clock::time_point end = Clock::now() + length;
    do {
      if (Clock::now() >= next_message_) {
        Message(figures);
        next_message_ = Clock::now() + 20ms;
      }
      const Clock::time_point wake = std::min(end, next_message_);
      tonebridge::PollOnce(station_.Loop(), std::max(Clock::duration::zero(), wake - Clock::now()));
      CheckInvariant(figures);
    } while (Clock::now() < end);
  }

  // A message as the interpreter hands it over: each character on its own, then the count.
  void Message(TFigures& figures) {
    const bool away = session_.State() == TKeyerSession::TState::kAway && !keyer_.Active;
    const std::string text = "test";
    for (const char c : text) keyer_.SendText(std::string(1, c));
    const size_t not_keyed = keyer_.TakeNotKeyed();
    ++figures.messages;
    if (away) {
      ++figures.messages_away;
      figures.characters_away += static_cast<long>(text.size());
      figures.uncounted += static_cast<long>(text.size()) - static_cast<long>(not_keyed);
    }
    CheckInvariant(figures);
  }

  void CheckInvariant(TFigures& figures) {
    const bool online = session_.State() == TKeyerSession::TState::kOnline;
    if (online && !keyer_.Active) {
      if (!in_false_online_) ++figures.false_online;
      in_false_online_ = true;
    } else {
      in_false_online_ = false;
    }
  }

  tonebridge::WinKeyerSim sim_;
  std::string link_;
  std::vector<std::string> log_;
  tonebridge::TStation station_;
  tonebridge::TCWKeying& keyer_ = station_.Keyer();
  TKeyerSession& session_ = station_.Session();
  Clock::time_point next_message_{};
  bool in_false_online_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  const int cycles = argc > 1 ? std::atoi(argv[1]) : 500;
  const int busy = argc > 2 ? std::atoi(argv[2]) : 1;
  char dir_template[] = "/tmp/session-race.XXXXXX";
  const char* dir = ::mkdtemp(dir_template);
  if (dir == nullptr) {
    std::perror("session_race_bench: mkdtemp");
    return 1;
  }
  const std::string link = std::string(dir) + "/winkeyer";

  std::atomic<bool> stop{false};
  std::vector<std::thread> load;
  for (int i = 0; i < busy; ++i) {
    load.emplace_back([&stop] {
      volatile unsigned long spin = 0;
      while (!stop.load(std::memory_order_relaxed)) spin = spin + 1;
    });
  }

  TFigures figures;
  int status = 0;
  {
    TRace race(link);
    if (!race.Start()) {
      status = 1;
    } else {
      std::mt19937 random(20261216);
      const std::string load_before = LoadAverage();
      const Clock::time_point start = Clock::now();
      for (int i = 0; i < cycles; ++i) race.Cycle(random, figures);
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      std::vector<double>& times = figures.replug_to_online_ms;
      std::sort(times.begin(), times.end());
      const double median = times.empty() ? 0 : times[times.size() / 2];
      const double worst = times.empty() ? 0 : times.back();
      std::printf(
          "keyer session race: %d cycles in %.0f s, %d busy thread(s), message every 20 ms\n",
          cycles, seconds, busy);
      std::printf("  reopened           %d\n", figures.reopened);
      std::printf("  missed (15 s)      %d\n", figures.missed);
      std::printf("  false online       %d\n", figures.false_online);
      std::printf("  messages           %ld, %ld while away (%ld characters)\n", figures.messages,
                  figures.messages_away, figures.characters_away);
      std::printf("  uncounted chars    %ld\n", figures.uncounted);
      std::printf("  replug to online   median %.0f ms, max %.0f ms\n", median, worst);
      std::printf("  log: %d x \"Keyer is online\", %d x \"Keyer is NOT online\"\n",
                  race.Lines("Keyer is online"), race.Lines("Keyer is NOT online"));
      std::printf("  load average       %s (before) / %s (after)\n", load_before.c_str(),
                  LoadAverage().c_str());
      const bool met = figures.missed == 0 && figures.false_online == 0 && figures.uncounted == 0;
      std::printf("  goal: no false online, no uncounted character, none missed: %s\n",
                  met ? "met" : "NOT met");
      status = met ? 0 : 1;
    }
  }
  stop = true;
  for (std::thread& thread : load) thread.join();
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return status;
}
