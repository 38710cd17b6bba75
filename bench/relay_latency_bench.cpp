// Latency from a datagram leaving a client to the first byte at the simulated WinKeyer: the whole
// bridge (listener, interpreter, keyer facade, serial port) beside a bare relay (one recvfrom and
// one write in a tight loop, to a pseudo-terminal as well), measured in the same run, alternating
// in rounds so that both see the same machine. Prints median and 99th percentile; the goal is the
// bridge within 1.5 times the bare relay.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "keyer/uCWKeying.h"
#include "server/command_server.h"
#include "tools/winkeyer_sim/winkeyer_sim.h"

namespace tonebridge {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMessages = 10000;
constexpr int kRounds = 20;  // the two paths take turns, kMessages / kRounds each time
constexpr int kWarmUp = 200;
constexpr auto kArrivalTimeout = std::chrono::seconds(5);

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
  // The time of arrival number `count`, or nothing when it did not come in time.
  std::optional<Clock::time_point> WaitFor(uint64_t count) {
    std::unique_lock lock(mutex_);
    if (!arrived_.wait_for(lock, kArrivalTimeout, [&] { return count_ >= count; })) {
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

WinKeyerSimOptions StampingOptions(TArrivals& arrivals) {
  WinKeyerSimOptions options;
  options.on_event = [&arrivals](const WinKeyerEvent& event) {
    if (event.kind == WinKeyerEventKind::kText) arrivals.Stamp();
  };
  return options;
}

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

uint16_t BoundPort(int fd) {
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

// The bare relay: a blocking recvfrom and a write to the pty, nothing else. An empty datagram stops
// it.
void RunBareRelay(int socket_fd, int pty_fd) {
  std::vector<char> buffer(65536);
  for (;;) {
    const ssize_t n = ::recvfrom(socket_fd, buffer.data(), buffer.size(), 0, nullptr, nullptr);
    if (n == 0) return;
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    [[maybe_unused]] const ssize_t written = ::write(pty_fd, buffer.data(), static_cast<size_t>(n));
  }
}

// The bridge as the window runs it: an event loop that waits for the server's descriptor and
// calls ReadNow, which hands each message to the interpreter and on to the keyer.
void RunBridge(TCommandServer& server, int stop_fd) {
  for (;;) {
    pollfd fds[2] = {{server.Handle(), POLLIN, 0}, {stop_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if ((fds[1].revents & POLLIN) != 0) return;
    if ((fds[0].revents & POLLIN) != 0) server.ReadNow();
  }
}

// Sends `count` one-letter messages to `port`, one at a time, and records the time from each send
// to its arrival at the keyer. False when a message did not arrive.
bool Measure(const TEndpoint& client, uint16_t port, TArrivals& arrivals, int count,
             std::vector<double>* micros) {
  for (int i = 0; i < count; ++i) {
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
  double p99 = 0;
};

TFigures Summarise(std::vector<double> micros) {
  std::sort(micros.begin(), micros.end());
  const auto at = [&](double q) {
    return micros[std::min(micros.size() - 1, static_cast<size_t>(q * micros.size()))];
  };
  return {at(0.5), at(0.99)};
}

int Run() {
  // The bridge's side: simulated keyer, facade opened on it, listener, interpreter.
  TArrivals bridge_arrivals;
  WinKeyerSim bridge_keyer(StampingOptions(bridge_arrivals));
  TArrivals relay_arrivals;
  WinKeyerSim relay_keyer(StampingOptions(relay_arrivals));
  if (!bridge_keyer.Ok() || !relay_keyer.Ok()) {
    std::fprintf(stderr, "no pseudo-terminal: %s%s\n", bridge_keyer.Error().c_str(),
                 relay_keyer.Error().c_str());
    return 1;
  }
  TCWKeying keyer;
  keyer.Device = bridge_keyer.SlavePath();
  keyer.Open();
  if (!keyer.Active) {
    std::fprintf(stderr, "keyer did not open: (%u) %s\n", keyer.ErrorCode, keyer.ErrorDesc.c_str());
    return 1;
  }
  keyer.SetSpeed(25);
  TCommandServer server(
      keyer, [](const std::string&) {},
      [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); });
  if (!server.Start("0")) return 1;
  const uint16_t bridge_port = BoundPort(server.Handle());
  const int stop_fd = ::eventfd(0, EFD_CLOEXEC);
  std::thread bridge([&] { RunBridge(server, stop_fd); });

  // The bare relay's side: its own socket and pty, the keyer put in host mode so that it decodes
  // text as the bridge's keyer does.
  const int relay_pty = ::open(relay_keyer.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios raw{};
  ::tcgetattr(relay_pty, &raw);
  ::cfmakeraw(&raw);
  ::tcsetattr(relay_pty, TCSANOW, &raw);
  const uint8_t host_open[] = {0x00, 0x02};
  [[maybe_unused]] const ssize_t opened = ::write(relay_pty, host_open, sizeof host_open);
  TEndpoint relay_socket;
  const sockaddr_in relay_address = Loopback(0);
  ::bind(relay_socket.fd, reinterpret_cast<const sockaddr*>(&relay_address), sizeof relay_address);
  const uint16_t relay_port = BoundPort(relay_socket.fd);
  std::thread relay([&] { RunBareRelay(relay_socket.fd, relay_pty); });

  TEndpoint client;
  bool ok = Measure(client, relay_port, relay_arrivals, kWarmUp, nullptr) &&
            Measure(client, bridge_port, bridge_arrivals, kWarmUp, nullptr);
  std::vector<double> relay_micros;
  std::vector<double> bridge_micros;
  for (int round = 0; ok && round < kRounds; ++round) {
    ok = Measure(client, relay_port, relay_arrivals, kMessages / kRounds, &relay_micros) &&
         Measure(client, bridge_port, bridge_arrivals, kMessages / kRounds, &bridge_micros);
  }

  client.SendTo(relay_port, "");
  relay.join();
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t woken = ::write(stop_fd, &one, sizeof one);
  bridge.join();
  ::close(stop_fd);
  ::close(relay_pty);
  keyer.Close();
  if (!ok) {
    std::fprintf(stderr, "a message did not reach the keyer within 5 s\n");
    return 1;
  }

  const TFigures r = Summarise(relay_micros);
  const TFigures b = Summarise(bridge_micros);
  std::printf(
      "datagram to first byte at the keyer, %d messages each, in "
      "microseconds\n",
      kMessages);
  std::printf("%-12s %10s %10s\n", "", "median", "p99");
  std::printf("%-12s %10.1f %10.1f\n", "bare relay", r.median, r.p99);
  std::printf("%-12s %10.1f %10.1f\n", "tonebridge", b.median, b.p99);
  std::printf("ratio        %10.2f %10.2f   (goal: within 1.50)\n", b.median / r.median,
              b.p99 / r.p99);
  return 0;
}

}  // namespace
}  // namespace tonebridge

int main() {
  return tonebridge::Run();
}
