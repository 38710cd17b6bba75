// Opens the simulated WinKeyer 20 times and prints the median open time beside the 220 ms that
// the open's four 50 ms pauses and two 10 ms quiet periods take in any case.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "keyer/uCWKeying.h"
#include "tools/winkeyer_sim/winkeyer_sim.h"

// Times just the Open call of one keyer object against a single simulator, closing the keyer after
// each round so that the next open starts afresh. The samples are sorted and reduced to a median.
// A missed goal is only printed; the exit status is 1 for a missing pseudo-terminal or a failed
// open.
int main() {
  using Clock = std::chrono::steady_clock;
  constexpr int kRuns = 20;
  constexpr double kFloorMs = 220.0;
  constexpr double kGoal = 1.1;

  tonebridge::WinKeyerSim sim;
  if (!sim.Ok()) {
    std::fprintf(stderr, "winkeyer_open_bench: no pseudo-terminal: %s\n", sim.Error().c_str());
    return 1;
  }
  // Declared after sim, so it is destroyed first, while the simulator still exists.
  tonebridge::TCWKeying keyer;
  keyer.Device = sim.SlavePath();
  keyer.Speed = 25;

  std::vector<double> times_ms;
  for (int i = 0; i < kRuns; ++i) {
    const Clock::time_point start = Clock::now();
    keyer.Open();
    const Clock::time_point end = Clock::now();
    if (!keyer.Active) {
      std::fprintf(stderr, "winkeyer_open_bench: open %d failed: %u %s\n", i + 1, keyer.ErrorCode,
                   keyer.ErrorDesc.c_str());
      return 1;
    }
    keyer.Close();
    times_ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  std::sort(times_ms.begin(), times_ms.end());
  // The mean of sorted samples 9 and 10 of 20; this needs the sort above and an even kRuns.
  const double median = (times_ms[kRuns / 2 - 1] + times_ms[kRuns / 2]) / 2;
  const double ratio = median / kFloorMs;
  std::printf("WinKeyer open, %d runs on the simulated keyer\n", kRuns);
  std::printf("  median %.1f ms  (min %.1f, max %.1f)\n", median, times_ms.front(),
              times_ms.back());
  std::printf("  floor  %.1f ms  (4 x 50 ms pauses + 2 x 10 ms quiet)\n", kFloorMs);
  // The unrounded ratio decides: 1.1004 prints as 1.100 yet is NOT met. The limit is a median of
  // about 242 ms.
  std::printf("  ratio  %.3f  goal <= %.1f: %s\n", ratio, kGoal,
              ratio <= kGoal ? "met" : "NOT met");
  return 0;
}
