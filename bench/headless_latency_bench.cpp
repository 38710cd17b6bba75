// Latency from a datagram leaving a client to the first byte at the simulated WinKeyer through
// the real headless program (tonebridge-headless, a process of its own, beside this benchmark's
// build), beside a bare relay measured in the same run. Messages go out on a quiet line, as a
// logger's do. Goal: within 1.3 times the bare relay.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "bench/lib/latency.h"

namespace tonebridge::bench {
namespace {

constexpr int kMessages = 2000;

int Run() {
  TArrivals headless_arrivals;
  WinKeyerSim headless_keyer(StampingOptions(headless_arrivals));
  TArrivals relay_arrivals;
  WinKeyerSim relay_keyer(StampingOptions(relay_arrivals));
  if (!headless_keyer.Ok() || !relay_keyer.Ok()) {
    std::fprintf(stderr, "no pseudo-terminal\n");
    return 1;
  }
  const uint16_t port = FreePort();
  const pid_t pid = StartHeadless(port, headless_keyer.SlavePath());
  if (pid < 0) return 1;
  // The keyer is open once its speed command has come, after the open's 02 00.
  if (!headless_keyer.WaitFor({0x02, kHeadlessWpm}, std::chrono::seconds(10))) {
    std::fprintf(stderr, "the headless program did not open the keyer\n");
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return 1;
  }

  bool ok = false;
  {
    TBareRelay relay(relay_keyer);
    ok = Compare(relay.Port(), relay_arrivals, "headless", port, headless_arrivals, kMessages, 1.3);
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace tonebridge::bench

int main() {
  return tonebridge::bench::Run();
}
