// 1,000 bytes of text through tonebridge-headless to the simulated WinKeyer, which takes them
// off its line at the line's rate: from the first datagram to the last byte, against the line's
// own time for 1,000 bytes. Goal: within 2 %. Three runs, each printed with the load.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "bench/lib/paced.h"

namespace tonebridge::bench {
namespace {

constexpr int kRuns = 3;

int Run() {
  TArrivals arrivals;
  WinKeyerSim keyer(StampingOptions(arrivals));
  if (!keyer.Ok()) {
    std::fprintf(stderr, "no pseudo-terminal\n");
    return 1;
  }
  const uint16_t port = FreePort();
  const pid_t pid = StartHeadless(port, keyer.SlavePath());
  if (pid < 0) return 1;
  bool ok = keyer.WaitFor({0x02, kHeadlessWpm}, std::chrono::seconds(10));  // opened
  for (int run = 0; ok && run < kRuns; ++run) {
    const std::optional<double> seconds = PacedBytesSeconds(port, arrivals);
    ok = seconds.has_value();
    if (ok) PrintPaced("tonebridge-headless", *seconds, 0.02);
  }
  if (!ok) std::fprintf(stderr, "the bytes did not all reach the keyer\n");
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace tonebridge::bench

int main() {
  return tonebridge::bench::Run();
}
