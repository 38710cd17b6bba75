#include "station/headless.h"

#include <string>

#include "keyer/uCWKeying.h"
#include "platform/console.h"
#include "platform/ini_store.h"
#include "platform/ipv4_address.h"
#include "platform/loop_contract.h"
#include "platform/stop_signals.h"
#include "platform/strict_int.h"
#include "server/command_server.h"
#include "server/cwdaemon_dialect.h"
#include "server/facade_keyer.h"
#include "server/sender_filter.h"
#include "station/app_name.h"
#include "station/forward_lookup.h"
#include "station/keyer_session.h"
#include "station/message_dialect.h"
#include "station/settings.h"

namespace tonebridge {
namespace {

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

// What is wrong with `text`, an option's value, as an integer within `low`-`high`; nothing when
// it is within (raises EConvertError when it is not an integer at all).
std::optional<std::string> RangeProblem(const char* option, const std::string& text, int64_t low,
                                        int64_t high, const char* what) {
  const int64_t value = StrToInt(text);
  if (value >= low && value <= high) return std::nullopt;
  return std::string(option) + ": " + text + " is outside " + std::to_string(low) + "-" +
         std::to_string(high) + what;
}

class THeadless {
 public:
  explicit THeadless(const char* program) : program_(program) {}

  int Run(const TOptions& options) {
    // From the start: a first stop signal during the keyer's open ends the program normally.
    const TStopSignals stop;
    TWindowSettings settings;
    TServerSettings server_settings;
    TDialect dialect = TDialect::kTonebridge;
    std::string dialect_problem;
    const std::string settings_path = options.config.value_or(HeadlessSettingsPath());
    try {
      const TIniStore store(settings_path);
      settings = ReadSettings(store, 0, 0);
      server_settings = ReadServerSettings(store);
      dialect = ReadDialect(store, &dialect_problem);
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
    const std::string listen = options.listen.value_or(server_settings.listen);
    const std::string allow_text = options.allow.value_or(server_settings.allow);
    uint16_t speed = 0;
    TAllowList allowed;
    try {
      // The options are checked against what the keyer and the network take; the settings
      // file's values keep the window's conversions.
      std::optional<std::string> problem;
      if (options.port) problem = RangeProblem("--port", *options.port, 1, 65535, "");
      if (problem) return Fail(kExitUsage, *problem);
      StrToPort(port_text);
      if (options.forward) forward_ = ParseForwardDestination(*options.forward);
      if (options.speed) {
        problem = forward_
                      ? RangeProblem("--speed", *options.speed, 4, 60, " WPM (what cwdaemon takes)")
                      : RangeProblem("--speed", *options.speed, 5, 99,
                                     " WPM (what a WinKeyer takes)");
      }
      if (problem) return Fail(kExitUsage, *problem);
      speed = static_cast<uint16_t>(static_cast<uint64_t>(StrToInt(speed_text)));  // low 16 bits
    } catch (const EConvertError& e) {
      return Fail(kExitUsage, e.what());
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
    TCommandServer server(std::make_unique<TFacadeKeyer>(keyer), log);
    server.SetAllowed(allowed);
    if (const TStatus started = server.Start(port_text, listen); !started.Ok()) {
      WriteStdoutLine(started.ToString());
      return Fail(kExitFailure,
                  "cannot listen on UDP port " + port_text + ": " + started.ToString());
    }
    listening_ = server.Port();
    log("Server is running on UDP port " + std::to_string(listening_) +
        (listen == "0.0.0.0" ? "" : " at " + listen));
    if (!allowed.AllowsEveryone()) log("Taking messages only from " + allow_text);
    if (const std::optional<std::string> open = OpenServerLine(listen, allowed)) log(*open);
    if (!dialect_problem.empty()) log(dialect_problem);
    UseDialect(server, dialect, speed, settings_path, log);

    TKeyerSession session(keyer, log);
    session.ReadKeyerSettings = [settings_path] { return LoadKeyerSettings(settings_path); };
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
    if (lookup->State() != TForwardLookup::TState::kFound) return std::nullopt;
    const in_addr address = lookup->Address();
    lookup.reset();
    if (forward_->port == listening_ && IsOwnAddress(address).ValueOr(false)) {
      return Fail(kExitUsage, "--forward " + *options.forward +
                                  " is this program's own command port: it would loop for ever");
    }
    keyer.Device = DottedAddress(address);
    keyer.Open();  // with the start speed (or the last one a message set)
    if (!keyer.Active) return Fail(kExitFailure, "cannot make a socket to forward to the daemon");
    WriteStdoutLine("Forwarding to the cwdaemon at " + forward_->host + ":" + forward_->port_text);
    return std::nullopt;
  }

  // The headless program's loop: ppoll over the core's loop contract, until a stop signal, a
  // server that stopped or a forward destination that would loop ends it. The forward lookup's
  // pipe and its retry deadline are one more descriptor and one more timed task of the list.
  int Loop(const TStopSignals& stop, TCommandServer& server, TKeyerSession& session,
           TCWKeying& keyer, std::optional<TForwardLookup>& lookup, const TOptions& options) {
    std::optional<int> status;
    if (lookup) {
      status = AfterLookup(lookup, keyer, options);  // a dotted address is found at once
      if (status) return *status;
    }
    TLoopContract loop;
    loop.AddDescriptor([&] { return stop.Handle(); }, [&] { status = kExitOk; });
    loop.AddDescriptor([&] { return server.Handle(); },
                       [&] {
                         if (const TStatus read = server.ReadNow(); !read.Ok()) {
                           WriteStdoutLine(read.ToString());
                         }
                         if (!server.Running()) {
                           WriteStdoutLine("Server is NOT running");
                           // A station without its server is no use: let the service restart it.
                           status = kExitFailure;
                         }
                       });
    loop.AddDescriptor([&] { return session.KeyerHandle(); }, [&] { session.KeyerReadable(); });
    loop.AddDescriptor([&] { return session.WatchHandle(); }, [&] { session.WatchReadable(); });
    loop.AddDescriptor([&] { return lookup ? lookup->Handle() : -1; },
                       [&] {
                         lookup->Readable();
                         status = AfterLookup(lookup, keyer, options);
                       });
    loop.AddTimer([&] { return session.Deadline(); }, [&] { session.Tick(); });
    loop.AddTimer([&] { return lookup ? lookup->Deadline() : std::nullopt; },
                  [&] { lookup->Tick(); });
    while (!status) {
      if (!PollOnce(loop, std::nullopt, [&] { return status.has_value(); })) {
        return Fail(kExitFailure, "poll failed");
      }
    }
    return *status;
  }

  int Fail(int status, const std::string& message) const {
    // The exit status says it when standard error is closed.
    WriteStderr(std::string(program_) + ": " + message + "\n").IgnoreError();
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
