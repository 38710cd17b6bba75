#include "station/headless.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>

#include "keyer/uCWKeying.h"
#include "platform/console.h"
#include "platform/ini_store.h"
#include "platform/strict_int.h"
#include "server/command_server.h"
#include "server/sender_filter.h"
#include "station/app_name.h"
#include "station/forward_lookup.h"
#include "station/keyer_session.h"
#include "station/settings.h"

namespace tonebridge {
namespace {

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};
int stop_pipe_write = -1;

void OnStopSignal(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(stop_pipe_write, &byte, 1);
  errno = saved;
}

// The first SIGTERM, SIGINT or SIGHUP ends the loop the normal way; the handler is reset as it
// runs, so a second one ends the program at once.
class TStopSignals {
 public:
  TStopSignals() {
    if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) return;
    stop_pipe_write = pipe_[1];
    struct sigaction action = {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    for (const int signal : kStopSignals) ::sigaction(signal, &action, nullptr);
  }
  ~TStopSignals() {
    stop_pipe_write = -1;
    for (const int fd : pipe_) {
      if (fd >= 0) ::close(fd);
    }
  }
  int Handle() const { return pipe_[0]; }

 private:
  int pipe_[2] = {-1, -1};
};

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

// `text`, an option's value, as an integer within `low`-`high`; raises TUsageProblem otherwise
// (EConvertError when it is not an integer at all).
void CheckRange(const char* option, const std::string& text, int64_t low, int64_t high,
                const char* what) {
  const int64_t value = StrToInt(text);
  if (value < low || value > high) {
    throw TUsageProblem{std::string(option) + ": " + text + " is outside " + std::to_string(low) +
                        "-" + std::to_string(high) + what};
  }
}

int MillisecondsUntil(std::optional<KeyerClock::time_point> deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - KeyerClock::now());
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, 60'000));
}

class THeadless {
 public:
  explicit THeadless(const char* program) : program_(program) {}

  int Run(const TOptions& options) {
    const TStopSignals stop;  // from the start: a signal during the keyer's open ends it normally
    TWindowSettings settings;
    TServerSettings server_settings;
    try {
      const TIniStore store(options.config.value_or(HeadlessSettingsPath()));
      settings = ReadSettings(store, 0, 0);
      server_settings = ReadServerSettings(store);
    } catch (const std::exception& e) {
      return Fail(kExitFailure, e.what());
    }
    const std::string port_text = options.port.value_or(settings.port);
    const std::string device = options.device.value_or(settings.device);
    const std::string speed_text = options.speed.value_or(settings.speed);
    const std::string listen = options.listen.value_or(server_settings.listen);
    const std::string allow_text = options.allow.value_or(server_settings.allow);
    uint16_t speed = 0;
    TAllowList allowed;
    try {
      // The options are checked against what the keyer and the network take; the settings
      // file's values keep the window's conversions.
      if (options.port) CheckRange("--port", *options.port, 1, 65535, "");
      StrToPort(port_text);
      if (options.forward) forward_ = ParseForwardDestination(*options.forward);
      if (options.speed) {
        if (forward_) {
          CheckRange("--speed", *options.speed, 4, 60, " WPM (what cwdaemon takes)");
        } else {
          CheckRange("--speed", *options.speed, 5, 99, " WPM (what a WinKeyer takes)");
        }
      }
      speed = static_cast<uint16_t>(static_cast<uint64_t>(StrToInt(speed_text)));  // low 16 bits
    } catch (const EConvertError& e) {
      return Fail(kExitUsage, e.what());
    } catch (const TUsageProblem& problem) {
      return Fail(kExitUsage, problem.message);
    } catch (const std::invalid_argument& e) {
      return Fail(kExitUsage, e.what());
    }
    try {
      ParseListenAddress(listen);
    } catch (const EAddressError& e) {
      return Fail(kExitUsage, std::string(options.listen ? "--listen" : "listen") + ": " + e.what());
    }
    try {
      allowed = TAllowList::Parse(allow_text);
    } catch (const EAddressError& e) {
      return Fail(kExitUsage, std::string(options.allow ? "--allow" : "allow") + ": " + e.what());
    }

    TCWKeying keyer;
    keyer.DebugMode = true;
    const LogSink log = [](const std::string& line) { WriteStdoutLine(line); };
    std::string listen_error;
    TCommandServer server(keyer, log, [&](const std::string& line) {
      WriteStdoutLine(line);
      listen_error = line;
    });
    server.SetAllowed(allowed);
    if (!server.Start(port_text, listen)) {
      return Fail(kExitFailure, "cannot listen on UDP port " + port_text + ": " + listen_error);
    }
    listening_ = server.Port();
    log("Server is running on UDP port " + std::to_string(listening_) +
        (listen == "0.0.0.0" ? "" : " at " + listen));
    if (!allowed.AllowsEveryone()) log("Taking messages only from " + allow_text);

    TKeyerSession session(keyer, log);
    std::optional<TForwardLookup> lookup;
    if (forward_) {
      keyer.KeyType = ktCWdaemon;
      keyer.Port = forward_->port_text;
      keyer.Speed = speed;  // the daemon gets it at the open
      keyer.MarkAway();  // until the host is found, messages count as not keyed
      lookup.emplace(forward_->host, log);
      lookup->Start();
    } else {
      session.OpenOrWait(device, speed);
    }

    const int status = Loop(stop, server, session, keyer, lookup, options);
    lookup.reset();  // a lookup still running ends here, its child reaped
    keyer.Close();   // the keyer's host close
    return status;
  }

 private:
  // The lookup has answered: forwarding starts, or the program ends. Gives the exit status
  // when it ends.
  std::optional<int> AfterLookup(std::optional<TForwardLookup>& lookup, TCWKeying& keyer,
                                 const TOptions& options) {
    if (lookup->State() == TForwardLookup::TState::kNoSuchHost) {
      return Fail(kExitUsage, "--forward: " + lookup->Problem());
    }
    if (lookup->State() != TForwardLookup::TState::kFound) return std::nullopt;
    const in_addr address = lookup->Address();
    lookup.reset();
    if (forward_->port == listening_ && IsOwnAddress(address)) {
      return Fail(kExitUsage, "--forward " + *options.forward +
                                  " is this program's own command port: it would loop for ever");
    }
    keyer.Device = DottedAddress(address);
    keyer.Open();  // with the start speed (or the last one a message set)
    if (!keyer.Active) return Fail(kExitFailure, "cannot make a socket to forward to the daemon");
    WriteStdoutLine("Forwarding to the cwdaemon at " + forward_->host + ":" + forward_->port_text);
    return std::nullopt;
  }

  int Loop(const TStopSignals& stop, TCommandServer& server, TKeyerSession& session,
           TCWKeying& keyer, std::optional<TForwardLookup>& lookup, const TOptions& options) {
    if (lookup) {
      if (const auto status = AfterLookup(lookup, keyer, options)) return *status;
    }
    for (;;) {
      std::optional<KeyerClock::time_point> deadline = session.Deadline();
      if (const auto retry = lookup ? lookup->Deadline() : std::nullopt; retry) {
        deadline = deadline ? std::min(*deadline, *retry) : *retry;
      }
      pollfd fds[5] = {{stop.Handle(), POLLIN, 0},
                       {server.Handle(), POLLIN, 0},
                       {session.KeyerHandle(), POLLIN, 0},
                       {session.WatchHandle(), POLLIN, 0},
                       {lookup ? lookup->Handle() : -1, POLLIN, 0}};
      const int ready = ::poll(fds, 5, MillisecondsUntil(deadline));
      if (ready < 0 && errno != EINTR) return Fail(kExitFailure, "poll failed");
      if (ready > 0 && fds[0].revents != 0) return kExitOk;
      if (ready > 0 && fds[1].revents != 0) {
        server.ReadNow();
        if (!server.Running()) {
          WriteStdoutLine("Server is NOT running");
          return kExitFailure;  // a station without its server is no use: let the service restart
        }
      }
      // The keyer's descriptor may be gone by now (a datagram's text met a dead line).
      if (ready > 0 && fds[2].revents != 0 && fds[2].fd == session.KeyerHandle()) {
        session.KeyerReadable();
      }
      if (ready > 0 && fds[3].revents != 0 && fds[3].fd == session.WatchHandle()) {
        session.WatchReadable();
      }
      if (ready > 0 && fds[4].revents != 0 && lookup && fds[4].fd == lookup->Handle()) {
        lookup->Readable();
        if (const auto status = AfterLookup(lookup, keyer, options)) return *status;
      }
      if (lookup) lookup->Tick();
      if (const auto due = session.Deadline(); due && KeyerClock::now() >= *due) {
        session.Tick();
      }
    }
  }

  int Fail(int status, const std::string& message) const {
    std::fprintf(stderr, "%s: %s\n", program_, message.c_str());
    return status;
  }

  const char* program_;
  std::optional<TForwardDestination> forward_;
  uint16_t listening_ = 0;
};

}  // namespace

int RunHeadless(const char* program, const TOptions& options) {
  return THeadless(program).Run(options);
}

}  // namespace tonebridge
