// Latency from a datagram leaving a client to the first byte at the simulated WinKeyer: the whole
// bridge (listener, interpreter, keyer facade, serial port) in this process, beside a bare relay
// (one recvfrom and one write in a tight loop, to a pseudo-terminal as well), measured in the same
// run. Messages go out on a quiet line, as a logger's do. Goal: within 1.5 times the bare relay.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>

#include "bench/lib/latency.h"
#include "keyer/uCWKeying.h"
#include "server/command_server.h"

namespace tonebridge::bench {
namespace {

constexpr int kMessages = 2000;

// The bridge as a front-end runs it: an event loop that waits for the server's descriptor and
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

int Run() {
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
  const int stop_fd = ::eventfd(0, EFD_CLOEXEC);
  std::thread bridge([&] { RunBridge(server, stop_fd); });

  bool ok = false;
  {
    TBareRelay relay(relay_keyer);
    ok = Compare(relay.Port(), relay_arrivals, "tonebridge", BoundPort(server.Handle()),
                 bridge_arrivals, kMessages, 1.5);
  }
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t woken = ::write(stop_fd, &one, sizeof one);
  bridge.join();
  ::close(stop_fd);
  keyer.Close();
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace tonebridge::bench

int main() {
  return tonebridge::bench::Run();
}
