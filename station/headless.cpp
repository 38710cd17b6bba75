#include "station/headless.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "keyer/uCWKeying.h"
#include "platform/console.h"
#include "platform/ini_store.h"
#include "platform/stop_signals.h"
#include "platform/strict_int.h"
#include "server/command_server.h"
#include "server/cwdaemon_dialect.h"
#include "station/app_name.h"
#include "station/keyer_session.h"
#include "station/loop_contract.h"
#include "station/settings.h"

namespace tonebridge {
namespace {

struct TUsageProblem {
  std::string message;
};

// The settings file the window would use: a program started as "tonebridge-headless" reads
// tonebridge.cfg, as `tonebridge --headless` does.
std::string HeadlessSettingsPath() {
  std::string name = ApplicationName();
  constexpr std::string_view kSuffix = "-headless";
  if (name.size() > kSuffix.size() && name.ends_with(kSuffix)) {
    name.resize(name.size() - kSuffix.size());
  }
  return SettingsPath(name);
}

// True when `address` is one of this machine's own: loopback, any, or an interface's.
bool IsOwnAddress(in_addr address) {
  const uint32_t host = ntohl(address.s_addr);
  if (host == INADDR_ANY || (host >> 24) == 127) return true;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool own = false;
  for (const ifaddrs* entry = list; entry != nullptr && !own; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    own = in->sin_addr.s_addr == address.s_addr;
    if (!own && entry->ifa_broadaddr != nullptr && (entry->ifa_flags & IFF_BROADCAST) != 0) {
      const auto* broadcast = reinterpret_cast<const sockaddr_in*>(entry->ifa_broadaddr);
      own = broadcast->sin_addr.s_addr == address.s_addr;
    }
  }
  ::freeifaddrs(list);
  return own || address.s_addr == INADDR_BROADCAST;
}

struct TForward {
  std::string host;     // as given
  std::string address;  // dotted IPv4, looked up once
  std::string port;     // as given
  uint16_t port_number = 0;
};

// "HOST:PORT", looked up now: a name that finds no address would send to 0.0.0.0, this machine.
TForward ParseForward(const std::string& text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) {
    throw TUsageProblem{"--forward wants HOST:PORT, not '" + text + "'"};
  }
  TForward forward;
  forward.host = text.substr(0, colon);
  forward.port = text.substr(colon + 1);
  try {
    forward.port_number = StrToPort(forward.port);
  } catch (const EConvertError& e) {
    throw TUsageProblem{std::string("--forward: ") + e.what()};
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const int result = ::getaddrinfo(forward.host.c_str(), nullptr, &hints, &found);
  if (result != 0 || found == nullptr) {
    throw TUsageProblem{"--forward: cannot find the host '" + forward.host +
                        "': " + ::gai_strerror(result)};
  }
  char dotted[INET_ADDRSTRLEN] = {};
  const in_addr address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
  ::inet_ntop(AF_INET, &address, dotted, sizeof dotted);
  ::freeaddrinfo(found);
  forward.address = dotted;
  return forward;
}

class THeadless {
 public:
  explicit THeadless(const char* program) : program_(program) {}

  int Run(const TOptions& options) {
    // From the start: a first stop signal during the keyer's open ends the program normally.
    const TStopSignals stop;
    TWindowSettings settings;
    TDialect dialect = TDialect::kTonebridge;
    std::string dialect_problem;
    const std::string settings_path = options.config.value_or(HeadlessSettingsPath());
    try {
      settings = LoadSettings(settings_path, 0, 0);
      dialect = ReadDialect(TIniStore(settings_path), &dialect_problem);
    } catch (const std::exception& e) {
      return Fail(kExitFailure, e.what());
    }
    if (options.dialect) {
      const std::optional<TDialect> chosen = ParseDialect(*options.dialect);
      if (!chosen) {
        return Fail(kExitUsage, "--dialect wants tonebridge or cwdaemon, not '" +
                                    *options.dialect + "'");
      }
      dialect = *chosen;
      dialect_problem.clear();
    }
    const std::string port_text = options.port.value_or(settings.port);
    const std::string device = options.device.value_or(settings.device);
    const std::string speed_text = options.speed.value_or(settings.speed);
    uint16_t speed = 0;
    std::optional<TForward> forward;
    try {
      StrToPort(port_text);
      speed = static_cast<uint16_t>(static_cast<uint64_t>(StrToInt(speed_text)));  // low 16 bits
      if (options.forward) forward = ParseForward(*options.forward);
    } catch (const EConvertError& e) {
      return Fail(kExitUsage, e.what());
    } catch (const TUsageProblem& problem) {
      return Fail(kExitUsage, problem.message);
    }

    TCWKeying keyer;
    keyer.DebugMode = true;
    const LogSink log = [](const std::string& line) { WriteStdoutLine(line); };
    std::string listen_error;
    TCommandServer server(keyer, log, [&](const std::string& line) {
      WriteStdoutLine(line);
      listen_error = line;
    });
    if (!server.Start(port_text)) {
      return Fail(kExitFailure, "cannot listen on UDP port " + port_text + ": " + listen_error);
    }
    const uint16_t listening = server.Port();
    log("Server is running on UDP port " + std::to_string(listening));
    if (!dialect_problem.empty()) log(dialect_problem);
    if (dialect == TDialect::kCwdaemon) {
      TCwdaemonStart start;
      start.speed = speed;
      server.SetDialect(dialect, start);
      log("Messages are read as cwdaemon reads them");
    }

    TKeyerSession session(keyer, log);
    session.ReadKeyerSettings = [settings_path] { return LoadKeyerSettings(settings_path); };
    if (forward) {
      if (forward->port_number == listening &&
          IsOwnAddress(in_addr{::inet_addr(forward->address.c_str())})) {
        return Fail(kExitUsage, "--forward " + *options.forward +
                                    " is this program's own command port: it would loop for ever");
      }
      keyer.KeyType = ktCWdaemon;
      keyer.Device = forward->address;
      keyer.Port = forward->port;
      keyer.Open();
      if (!keyer.Active) return Fail(kExitFailure, "cannot make a socket to forward to the daemon");
      keyer.SetSpeed(speed);
      log("Forwarding to the cwdaemon at " + forward->host + ":" + forward->port);
    } else {
      session.OpenOrWait(device, speed);
    }

    const int status = Loop(stop, server, session);
    keyer.Close();  // the keyer's host close
    return status;
  }

 private:
  // The headless program's loop: ppoll over the core's loop contract, until a stop signal or a
  // server that stopped ends it.
  int Loop(const TStopSignals& stop, TCommandServer& server, TKeyerSession& session) {
    std::optional<int> status;
    TLoopContract loop;
    loop.AddDescriptor([&] { return stop.Handle(); }, [&] { status = kExitOk; });
    loop.AddDescriptor([&] { return server.Handle(); },
                       [&] {
                         server.ReadNow();
                         if (!server.Running()) {
                           WriteStdoutLine("Server is NOT running");
                           // A station without its server is no use: let the service restart it.
                           status = kExitFailure;
                         }
                       });
    loop.AddDescriptor([&] { return session.KeyerHandle(); }, [&] { session.KeyerReadable(); });
    loop.AddDescriptor([&] { return session.WatchHandle(); }, [&] { session.WatchReadable(); });
    loop.AddTimer([&] { return session.Deadline(); }, [&] { session.Tick(); });
    while (!status) {
      if (!PollOnce(loop, std::nullopt, [&] { return status.has_value(); })) {
        return Fail(kExitFailure, "poll failed");
      }
    }
    return *status;
  }

  int Fail(int status, const std::string& message) const {
    std::fprintf(stderr, "%s: %s\n", program_, message.c_str());
    return status;
  }

  const char* program_;
};

}  // namespace

int RunHeadless(const char* program, const TOptions& options) {
  return THeadless(program).Run(options);
}

}  // namespace tonebridge
