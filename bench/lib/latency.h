// What the latency benchmarks share: a simulated keyer that stamps each keyed character, a
// loopback client, the bare relay they are measured beside (one recvfrom and one write to a
// pseudo-terminal in a tight loop), the median, 90th and 99th percentile of the samples, and the
// machine's load.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tools/winkeyer_sim/winkeyer_sim.h"

namespace tonebridge::bench {

using Clock = std::chrono::steady_clock;

constexpr auto kArrivalTimeout = std::chrono::seconds(5);
constexpr auto kQuietLine = std::chrono::milliseconds(12);
// Between the rounds of two paths: long enough for what one path does after its messages (the
// window shows its log lines up to 100 ms later) to be over before the other path's samples.
constexpr auto kBetweenRounds = std::chrono::milliseconds(250);

// Time stamps of the keyed characters a simulated keyer decodes.
class TArrivals {
 public:
  void Stamp() {
    const Clock::time_point now = Clock::now();
    {
      std::lock_guard lock(mutex_);
      last_ = now;
      ++count_;
    }
    arrived_.notify_all();
  }
  // The time of arrival number `count`, or nothing when it did not come within `timeout`.
  std::optional<Clock::time_point> WaitFor(uint64_t count,
                                           Clock::duration timeout = kArrivalTimeout) {
    std::unique_lock lock(mutex_);
    if (!arrived_.wait_for(lock, timeout, [&] { return count_ >= count; })) {
      return std::nullopt;
    }
    return last_;
  }
  uint64_t Count() {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  Clock::time_point last_;
  uint64_t count_ = 0;
};

// The program `name` of the same build: ../bin/ from this program's folder.
inline std::string BuiltProgram(const std::string& name) {
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "";
  std::string path(self, static_cast<size_t>(n));
  path.resize(path.rfind('/'));
  return path.substr(0, path.rfind('/')) + "/bin/" + name;
}

// tonebridge-headless of the same build.
inline std::string HeadlessProgram() {
  return BuiltProgram("tonebridge-headless");
}

// The machine's load: the 1, 5 and 15 minute averages.
inline std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// Pins this process, and so every thread and process it starts afterwards, to one CPU: the last
// one it may run on. Gives that CPU, or -1 when it cannot.
inline int PinToOneCpu() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return -1;
  int cpu = -1;
  for (int i = 0; i < CPU_SETSIZE; ++i) {
    if (CPU_ISSET(i, &allowed)) cpu = i;
  }
  if (cpu < 0) return -1;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  return ::sched_setaffinity(0, sizeof one, &one) == 0 ? cpu : -1;
}

// A simulated keyer that stamps each command of `kind` it decodes (by default keyed text).

// Starts args[0] with `args`, its standard output thrown away; gives its pid, or -1.
inline pid_t SpawnQuiet(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int failed = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return failed != 0 ? -1 : pid;
}

inline WinKeyerSimOptions StampingOptions(TArrivals& arrivals,
                                          WinKeyerEventKind kind = WinKeyerEventKind::kText) {
  WinKeyerSimOptions options;
  options.on_event = [&arrivals, kind](const WinKeyerEvent& event) {
    if (event.kind == kind) arrivals.Stamp();
  };
  return options;
}

inline sockaddr_in Loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

inline uint16_t BoundPort(int fd) {
  sockaddr_in local{};
  socklen_t size = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size);
  return ntohs(local.sin_port);
}

// A datagram socket on loopback, and the way to a port.
struct TEndpoint {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ~TEndpoint() { ::close(fd); }
  void SendTo(uint16_t port, const std::string& data) const {
    const sockaddr_in to = Loopback(port);
    ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
};

// A free port on loopback: bound, noted and let go for the program to take.
inline uint16_t FreePort() {
  TEndpoint probe;
  const sockaddr_in any = Loopback(0);
  ::bind(probe.fd, reinterpret_cast<const sockaddr*>(&any), sizeof any);
  return BoundPort(probe.fd);
}

// The speed StartHeadless opens the keyer at: the keyer is open once its `02 kHeadlessWpm` came.
constexpr uint8_t kHeadlessWpm = 25;

// Starts tonebridge-headless of the same build on `port`, without a settings file, for the
// simulated keyer at `device` at kHeadlessWpm, with `more` options; its pid, or -1 (said on
// standard error).
inline pid_t StartHeadless(uint16_t port, const std::string& device,
                           const std::vector<std::string>& more = {}) {
  const std::string program = HeadlessProgram();
  std::vector<std::string> args = {program, "--config", "/nonexistent/tonebridge-bench.cfg"};
  args.insert(args.end(), {"--port", std::to_string(port), "--device", device, "--speed",
                           std::to_string(kHeadlessWpm)});
  args.insert(args.end(), more.begin(), more.end());
  const pid_t pid = SpawnQuiet(std::move(args));
  if (pid < 0) std::fprintf(stderr, "cannot start %s\n", program.c_str());
  return pid;
}

// The bare relay's side: its own socket, and the simulated keyer's pty put in host mode so that
// the keyer decodes text as the bridge's keyer does. An empty datagram stops it.
class TBareRelay {
 public:
  explicit TBareRelay(const WinKeyerSim& keyer)
      : pty_(::open(keyer.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)) {
    termios raw{};
    ::tcgetattr(pty_, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(pty_, TCSANOW, &raw);
    const uint8_t host_open[] = {0x00, 0x02};
    [[maybe_unused]] const ssize_t opened = ::write(pty_, host_open, sizeof host_open);
    const sockaddr_in address = Loopback(0);
    ::bind(socket_.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    port_ = BoundPort(socket_.fd);
    thread_ = std::thread([this] { Run(); });
  }
  ~TBareRelay() {
    TEndpoint().SendTo(port_, "");
    thread_.join();
    ::close(pty_);
  }
  uint16_t Port() const { return port_; }

 private:
  void Run() {
    std::vector<char> buffer(65536);
    for (;;) {
      const ssize_t n = ::recvfrom(socket_.fd, buffer.data(), buffer.size(), 0, nullptr, nullptr);
      if (n == 0) return;
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      [[maybe_unused]] const ssize_t written = ::write(pty_, buffer.data(), static_cast<size_t>(n));
    }
  }

  int pty_;
  TEndpoint socket_;
  uint16_t port_ = 0;
  std::thread thread_;
};

// Sends `count` one-letter messages to `port`, one at a time, and records the time from each send
// to its arrival at the keyer. False when a message did not arrive.
inline bool Measure(const TEndpoint& client, uint16_t port, TArrivals& arrivals, int count,
                    std::vector<double>* micros) {
  for (int i = 0; i < count; ++i) {
    // A line quiet for more than a byte's time (9.2 ms at 1200 baud): the keyer paces text,
    // and a message's first byte goes at once only on a quiet line.
    std::this_thread::sleep_for(kQuietLine);
    const uint64_t expected = arrivals.Count() + 1;
    const Clock::time_point sent = Clock::now();
    client.SendTo(port, "E");
    const std::optional<Clock::time_point> arrived = arrivals.WaitFor(expected);
    if (!arrived) return false;
    if (micros != nullptr) {
      micros->push_back(std::chrono::duration<double, std::micro>(*arrived - sent).count());
    }
  }
  return true;
}

struct TFigures {
  double median = 0;
  double p90 = 0;
  double p99 = 0;
};

inline TFigures Summarise(std::vector<double> micros) {
  std::sort(micros.begin(), micros.end());
  const auto at = [&](double q) {
    return micros[std::min(micros.size() - 1, static_cast<size_t>(q * micros.size()))];
  };
  return {at(0.5), at(0.9), at(0.99)};
}

// Measures `messages` one-letter messages through each of two paths to a keyer, taking turns in
// rounds so that both see the same machine, and prints median, 90th and 99th percentile beside
// each other, their ratios (the median's beside `goal`) and the load. False when a message did
// not arrive.
inline bool Compare(uint16_t relay_port, TArrivals& relay_arrivals, const char* label,
                    uint16_t port, TArrivals& arrivals, int messages, double goal) {
  constexpr int kRounds = 20;
  constexpr int kWarmUp = 50;
  TEndpoint client;
  bool ok = Measure(client, relay_port, relay_arrivals, kWarmUp, nullptr) &&
            Measure(client, port, arrivals, kWarmUp, nullptr);
  std::vector<double> relay_micros;
  std::vector<double> micros;
  for (int round = 0; ok && round < kRounds; ++round) {
    std::this_thread::sleep_for(kBetweenRounds);
    ok = Measure(client, relay_port, relay_arrivals, messages / kRounds, &relay_micros);
    std::this_thread::sleep_for(kBetweenRounds);
    ok = ok && Measure(client, port, arrivals, messages / kRounds, &micros);
  }
  if (!ok) {
    std::fprintf(stderr, "a message did not reach the keyer within 5 s\n");
    return false;
  }
  const TFigures r = Summarise(relay_micros);
  const TFigures b = Summarise(micros);
  std::printf("datagram to first byte at the keyer, %d messages each, in microseconds\n", messages);
  std::printf("%-12s %10s %10s %10s\n", "", "median", "p90", "p99");
  std::printf("%-12s %10.1f %10.1f %10.1f\n", "bare relay", r.median, r.p90, r.p99);
  std::printf("%-12s %10.1f %10.1f %10.1f\n", label, b.median, b.p90, b.p99);
  std::printf("ratio        %10.2f %10.2f %10.2f   (goal: median within %.2f)\n",
              b.median / r.median, b.p90 / r.p90, b.p99 / r.p99, goal);
  std::printf("load %s\n", LoadAverage().c_str());
  return true;
}

}  // namespace tonebridge::bench
