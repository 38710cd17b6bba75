// What the pacing benchmarks share: 1,000 bytes of text sent to a bridge in ten datagrams at
// once, timed from the first datagram to the last byte at the simulated keyer, against the
// line's own time for them (1,000 byte times at 1200 baud 8N2), with the machine's load beside.
#pragma once

#include <cstdio>
#include <fstream>
#include <optional>
#include <string>

#include "bench/lib/latency.h"
#include "keyer/byte_time.h"

namespace tonebridge::bench {

constexpr int kPacedBytes = 1000;
constexpr int kPacedDatagrams = 10;

// Seconds from the first datagram to byte number kPacedBytes at the keyer; nothing when the
// bytes did not all come.
inline std::optional<double> PacedBytesSeconds(uint16_t port, TArrivals& arrivals) {
  const uint64_t before = arrivals.Count();
  const std::string text(kPacedBytes / kPacedDatagrams, 'E');
  TEndpoint client;
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < kPacedDatagrams; ++i) client.SendTo(port, text);
  const std::optional<Clock::time_point> last =
      arrivals.WaitFor(before + kPacedBytes, std::chrono::seconds(30));
  if (!last) return std::nullopt;
  return std::chrono::duration<double>(*last - start).count();
}

// Prints the figure beside the line's time and `goal` (a fraction: 0.02 is 2 %) to `out`.
inline void PrintPaced(const char* label, double seconds, double goal, FILE* out = stdout) {
  const double line = kPacedBytes * std::chrono::duration<double>(kLineByteTime).count();
  std::fprintf(out,
               "%d paced bytes through %s: %.3f s, the line's time %.3f s: %+.2f %% "
               "(goal: within %.0f %%); load %s\n",
               kPacedBytes, label, seconds, line, (seconds / line - 1) * 100, goal * 100,
               LoadAverage().c_str());
}

}  // namespace tonebridge::bench
