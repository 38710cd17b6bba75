// An abort while a long macro waits: from the ESC 4 datagram leaving a client to the clear-buffer
// command 0A at the simulated WinKeyer, with a 2,000-character macro sent just before it.
// Tonebridge (command server and keyer on a thread of their own, as a front-end runs them) beside
// a bare relay that forwards the same keyer bytes (the macro's, then 0A) to a keyer of its own.
//
// On an ideal line, one that takes bytes as they come, the relay's 0A follows the macro at once
// and the figure is the software's own time: the goal is Tonebridge within 1.5 times the relay.
// On a line at 1200 baud the relay's 0A waits behind every byte queued for the port, while
// Tonebridge holds the text itself and has at most one byte in flight.
//
// Then the abort behind quick speed changes (an operator tapping the speed key in the logger):
// 0, 1, 5 and 20 speed datagrams sent back to back, then the abort. The keyer gives each speed
// command a 50 ms pause in which nothing else goes out, but an abort does not wait for it: the
// goal is the abort after 20 speed datagrams within 2 ms of the abort after none.
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "bench/lib/bridge.h"
#include "bench/lib/latency.h"
#include "keyer/uCWKeying.h"
#include "server/command_server.h"
#include "station/station.h"

namespace tonebridge::bench {
namespace {

constexpr size_t kMacroLength = 2000;
constexpr int kIdealRounds = 200;
constexpr int kRealRounds = 3;
// Time for the macro to arrive and be taken in before the abort is sent.
constexpr auto kSettle = std::chrono::milliseconds(30);

std::string Macro() {
  std::string text;
  while (text.size() < kMacroLength) text += "CQ TEST DE N0CALL N0CALL TEST ";
  text.resize(kMacroLength);
  return text;
}

// Sends the macro to `port`, then the abort, `rounds` times; gives the microseconds from each
// abort to its 0A at the keyer, or nothing when one did not come.
std::optional<std::vector<double>> Aborts(uint16_t port, const std::string& macro,
                                          const std::string& abort, TArrivals& clears, int rounds,
                                          std::chrono::milliseconds settle_after) {
  TEndpoint client;
  std::vector<double> micros;
  for (int round = 0; round < rounds; ++round) {
    const uint64_t expected = clears.Count() + 1;
    client.SendTo(port, macro);
    std::this_thread::sleep_for(kSettle);
    const Clock::time_point sent = Clock::now();
    client.SendTo(port, abort);
    // Behind 2,000 queued bytes at 1200 baud an abort takes some 18 s.
    const std::optional<Clock::time_point> arrived =
        clears.WaitFor(expected, std::chrono::minutes(1));
    if (!arrived) return std::nullopt;
    micros.push_back(std::chrono::duration<double, std::micro>(*arrived - sent).count());
    std::this_thread::sleep_for(settle_after);
  }
  return micros;
}

void Print(const char* line, const std::vector<double>& relay, const std::vector<double>& ours,
           const char* goal) {
  const TFigures r = Summarise(relay);
  const TFigures t = Summarise(ours);
  std::printf("%s\n", line);
  std::printf("  %-12s %12s %12s   (%zu and %zu aborts)\n", "", "median", "p99", relay.size(),
              ours.size());
  std::printf("  %-12s %12.1f %12.1f\n", "bare relay", r.median, r.p99);
  std::printf("  %-12s %12.1f %12.1f\n", "tonebridge", t.median, t.p99);
  std::printf("  %-12s %12.3f %12.3f   %s\n", "ratio", t.median / r.median, t.p99 / r.p99, goal);
}

// One run on keyers made with `options`: Tonebridge's aborts and the relay's, in turns.
bool Run(const char* title, WinKeyerSimOptions options, int rounds, int relay_rounds,
         const char* goal) {
  TArrivals our_clears;
  TArrivals relay_clears;
  WinKeyerSimOptions ours = options;
  ours.on_event = StampingOptions(our_clears, WinKeyerEventKind::kClearBuffer).on_event;
  WinKeyerSimOptions theirs = options;
  theirs.on_event = StampingOptions(relay_clears, WinKeyerEventKind::kClearBuffer).on_event;
  WinKeyerSim our_keyer(ours);
  WinKeyerSim relay_keyer(theirs);
  if (!our_keyer.Ok() || !relay_keyer.Ok()) return false;

  TCWKeying keyer;
  keyer.Device = our_keyer.SlavePath();
  keyer.SetSpeed(30);
  keyer.Open();
  if (!keyer.Active) return false;
  TStation station(keyer, true);  // the server over the keyer, and the list
  TCommandServer& server = station.Server();
  if (!server.Start("0").Ok()) return false;
  std::optional<std::vector<double>> our_micros;
  std::optional<std::vector<double>> relay_micros;
  {
    TBridge bridge(station);
    TBareRelay relay(relay_keyer);
    const std::string keyer_bytes = Macro();  // upper case, no prosigns: the bytes are the text
    relay_micros = Aborts(relay.Port(), keyer_bytes, std::string(1, '\x0A'), relay_clears,
                          relay_rounds, std::chrono::milliseconds(50));
    our_micros = Aborts(BoundPort(server.Handle()), Macro(),
                        "\x1b"
                        "4",
                        our_clears, rounds, std::chrono::milliseconds(50));
  }
  keyer.Close();
  if (!our_micros || !relay_micros) {
    std::fprintf(stderr, "%s: an abort did not reach the keyer\n", title);
    return false;
  }
  Print(title, *relay_micros, *our_micros, goal);
  return true;
}

std::string Load() {
  std::ifstream in("/proc/loadavg");
  std::string one;
  std::string five;
  std::string fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// Tonebridge on an ideal line: `speeds` speed datagrams, then the abort, `rounds` times; the
// microseconds from the abort datagram to its 0A.
std::optional<std::vector<double>> AbortsAfterSpeeds(int speeds, int rounds) {
  TArrivals clears;
  WinKeyerSimOptions options = StampingOptions(clears, WinKeyerEventKind::kClearBuffer);
  options.line_byte_time = std::chrono::nanoseconds(0);
  WinKeyerSim sim(options);
  if (!sim.Ok()) return std::nullopt;
  TCWKeying keyer;
  keyer.Device = sim.SlavePath();
  keyer.SetSpeed(30);
  keyer.Open();
  if (!keyer.Active) return std::nullopt;
  TStation station(keyer, true);  // the server over the keyer, and the list
  TCommandServer& server = station.Server();
  if (!server.Start("0").Ok()) return std::nullopt;
  std::vector<double> micros;
  {
    TBridge bridge(station);
    TEndpoint client;
    const uint16_t port = BoundPort(server.Handle());
    for (int round = 0; round < rounds; ++round) {
      const uint64_t expected = clears.Count() + 1;
      for (int i = 0; i < speeds; ++i)
        client.SendTo(port,
                      "\x1b"
                      "2" +
                          std::to_string(20 + i % 20));
      const Clock::time_point sent = Clock::now();
      client.SendTo(port,
                    "\x1b"
                    "4");
      const std::optional<Clock::time_point> arrived =
          clears.WaitFor(expected, std::chrono::seconds(10));
      if (!arrived) return std::nullopt;
      micros.push_back(std::chrono::duration<double, std::micro>(*arrived - sent).count());
      // The last speed's pause, and a quiet line before the next round.
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
  }
  keyer.Close();
  return micros;
}

bool RunSpeeds() {
  std::printf(
      "ESC 4 datagram sent to 0A at the keyer, right behind N speed datagrams (ESC 2),"
      " an ideal line, in microseconds\n");
  std::printf("  %-22s %12s %12s\n", "", "median", "p99");
  std::optional<double> none;
  for (const int speeds : {0, 1, 5, 20}) {
    const std::optional<std::vector<double>> micros = AbortsAfterSpeeds(speeds, 40);
    if (!micros) {
      std::fprintf(stderr, "an abort after %d speed datagrams did not reach the keyer\n", speeds);
      return false;
    }
    const TFigures f = Summarise(*micros);
    if (!none) none = f.median;
    std::printf("  after %2d speed changes %12.1f %12.1f   (%+.1f over none)\n", speeds, f.median,
                f.p99, f.median - *none);
  }
  std::printf("  goal: after 20 within 2000 us of after none; load %s\n\n", Load().c_str());
  return true;
}

int Main() {
  bool speeds_ok = RunSpeeds();
  std::printf(
      "ESC 4 datagram sent to 0A at the keyer, a %zu-character macro sent just before,"
      " in microseconds\n\n",
      kMacroLength);
  WinKeyerSimOptions ideal;
  ideal.line_byte_time = std::chrono::nanoseconds(0);
  bool ok = Run("an ideal line (bytes taken as they come):", ideal, kIdealRounds, kIdealRounds,
                "(goal: within 1.50)");
  std::printf("\n");
  WinKeyerSimOptions real;
  real.realistic = true;  // bytes off the line at 1200 baud, 8N2
  real.time_scale = 0.05;
  ok = Run("a line at 1200 baud (the keyer takes 11 bits a byte):", real, kRealRounds, 1,
           "(the relay's abort waits behind its queued bytes)") &&
       ok;
  std::printf("load %s\n", Load().c_str());
  return ok && speeds_ok ? 0 : 1;
}

}  // namespace
}  // namespace tonebridge::bench

int main() {
  return tonebridge::bench::Main();
}
