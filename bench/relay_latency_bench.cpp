// Latency from a datagram leaving a client to the first byte at the simulated WinKeyer: the whole
// bridge (listener, interpreter, keyer facade, serial port) in this process, beside a bare relay
// (one recvfrom and one write in a tight loop, to a pseudo-terminal as well), measured in the same
// run. Messages go out on a quiet line, as a logger's do. Goal: within 1.5 times the bare relay.
#include <cstdio>
#include <string>

#include "bench/lib/bridge.h"
#include "bench/lib/latency.h"
#include "keyer/uCWKeying.h"
#include "server/command_server.h"
#include "station/station.h"

namespace tonebridge::bench {
namespace {

constexpr int kMessages = 2000;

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
  TStation station(keyer, true);  // the server over the keyer, and the list
  TCommandServer& server = station.Server();
  if (const TStatus started = server.Start("0"); !started.Ok()) {
    std::fprintf(stderr, "%s\n", started.ToString().c_str());
    return 1;
  }
  bool ok = false;
  {
    TBridge bridge(station);
    TBareRelay relay(relay_keyer);
    ok = Compare(relay.Port(), relay_arrivals, "tonebridge", BoundPort(server.Handle()),
                 bridge_arrivals, kMessages, 1.5);
  }
  keyer.Close();
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace tonebridge::bench

int main() {
  return tonebridge::bench::Run();
}
