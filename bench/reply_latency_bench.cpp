// How soon a client that asked with ESC 'h' is told that its text has been keyed: the real
// headless program reading messages as cwdaemon does (--dialect cwdaemon), a realistic simulated
// WinKeyer (line rate, Morse timing, a status byte on every change), and a client that asks for
// a reply before each one-letter message. A keyer reports not busy once its last character is
// over: the last element and the letter space after it (three dots, 144 ms at 25 WPM); only
// then is the text keyed, and the reply may go. Goal: the reply within 100 ms of that report.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bench/lib/latency.h"

namespace tonebridge::bench {
namespace {

constexpr int kMessages = 40;

// What the keyer did last, as the simulator saw it.
class TKeyerMarks {
 public:
  void Keyed(Clock::time_point end) {
    std::lock_guard lock(mutex_);
    last_end_ = end;
  }
  void Status(uint8_t status) {
    if ((status & kWinKeyerBusy) != 0) return;
    std::lock_guard lock(mutex_);
    not_busy_ = Clock::now();
  }
  void Forget() {
    std::lock_guard lock(mutex_);
    last_end_.reset();
    not_busy_.reset();
  }
  // The end of the last keyed character's last element, and the keyer's last not-busy report.
  std::pair<std::optional<Clock::time_point>, std::optional<Clock::time_point>> Get() {
    std::lock_guard lock(mutex_);
    return {last_end_, not_busy_};
  }

 private:
  std::mutex mutex_;
  std::optional<Clock::time_point> last_end_;
  std::optional<Clock::time_point> not_busy_;
};

// The next datagram on `fd` within `timeout`, with the time it came and its source port.
struct TReply {
  std::string bytes;
  uint16_t source_port = 0;
  Clock::time_point at;
};

std::optional<TReply> NextReply(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
  char buffer[512];
  sockaddr_in from{};
  socklen_t size = sizeof from;
  const ssize_t n =
      ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &size);
  if (n < 0) return std::nullopt;
  return TReply{std::string(buffer, static_cast<size_t>(n)), ntohs(from.sin_port), Clock::now()};
}

double Millis(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

int Run() {
  TKeyerMarks marks;
  WinKeyerSimOptions options;
  options.realistic = true;
  options.on_keyed = [&marks](const WinKeyerKeyed& keyed) { marks.Keyed(keyed.end); };
  options.on_status = [&marks](uint8_t status) { marks.Status(status); };
  WinKeyerSim keyer(options);
  if (!keyer.Ok()) {
    std::fprintf(stderr, "no pseudo-terminal: %s\n", keyer.Error().c_str());
    return 1;
  }
  const uint16_t port = FreePort();
  const pid_t pid = StartHeadless(port, keyer.SlavePath(), {"--dialect", "cwdaemon"});
  if (pid < 0) return 1;
  const auto stop = [pid] {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  };
  if (!keyer.WaitFor({0x02, kHeadlessWpm}, std::chrono::seconds(10))) {
    std::fprintf(stderr, "the headless program did not open the keyer\n");
    stop();
    return 1;
  }

  TEndpoint client;
  std::vector<double> after_report;
  std::vector<double> after_element;
  for (int i = 0; i < kMessages; ++i) {
    marks.Forget();
    const std::string asked = "h" + std::to_string(i);
    client.SendTo(port, "\x1b" + asked);
    client.SendTo(port, "e");
    const std::optional<TReply> reply = NextReply(client.fd, std::chrono::seconds(5));
    const auto [last_end, not_busy] = marks.Get();
    if (!reply || reply->bytes != asked + "\r\n" || reply->source_port != port || !last_end ||
        !not_busy) {
      std::fprintf(stderr,
                   "message %d: no reply \"%s\" CR LF from the command port after the "
                   "keyer's report\n",
                   i, asked.c_str());
      stop();
      return 1;
    }
    after_report.push_back(Millis(reply->at - *not_busy));
    after_element.push_back(Millis(reply->at - *last_end));
  }
  stop();

  const auto print = [](const char* what, const std::vector<double>& millis) {
    const TFigures f = Summarise(millis);
    std::printf("%-40s %8.2f %8.2f %8.2f", what, f.median, f.p90,
                *std::max_element(millis.begin(), millis.end()));
  };
  std::printf("ESC h reply after a one-letter message at %d WPM, %d messages, in milliseconds\n",
              kHeadlessWpm, kMessages);
  std::printf("%-40s %8s %8s %8s\n", "", "median", "p90", "max");
  print("after the keyer's not-busy report", after_report);
  std::printf("   (goal: within 100)\n");
  print("after the last character's last element", after_element);
  std::printf("   (its letter space: %.0f)\n", 3 * 1200.0 / kHeadlessWpm);
  std::printf("load %s\n", LoadAverage().c_str());
  return 0;
}

}  // namespace
}  // namespace tonebridge::bench

int main() {
  return tonebridge::bench::Run();
}
