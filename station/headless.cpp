#include "station/headless.h"

#include <exception>
#include <stdexcept>
#include <string>

#include "platform/console.h"
#include "platform/ini_store.h"
#include "platform/loop_contract.h"
#include "platform/strict_int.h"
#include "server/cwdaemon_dialect.h"
#include "station/app_name.h"
#include "station/forward_lookup.h"
#include "station/settings.h"
#include "station/station.h"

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

// What the headless station starts with: the settings file's values, the options over them.
struct TStart {
  std::string port_text;
  std::string device;
  uint16_t speed = 0;
  TDialect dialect = TDialect::kTonebridge;
  std::string dialect_problem;  // the [Keyer] dialect that could not be used, to be logged
  TServerPolicy policy;
};

class THeadless {
 public:
  explicit THeadless(const char* program) : program_(program) {}

  int Run(const TOptions& options) {
    const std::string settings_path = options.config.value_or(HeadlessSettingsPath());
    TStation::TSetup setup;
    setup.report = [this](const TStationReport& report) { Report(report); };
    setup.settings_path = [settings_path] { return settings_path; };
    // From the start: a first stop signal during the keyer's open ends the program normally.
    setup.stop_signals = true;
    TStation station(std::move(setup));
    TStart start;
    if (const std::optional<int> failed = ReadStart(options, settings_path, start)) {
      return *failed;
    }
    if (const TStatus started = station.StartServer(start.port_text, start.policy, true);
        !started.Ok()) {
      return Fail(kExitFailure,
                  "cannot listen on UDP port " + start.port_text + ": " + started.ToString());
    }
    if (!start.dialect_problem.empty()) WriteStdoutLine(start.dialect_problem);
    station.UseDialect(start.dialect, start.speed, settings_path);
    if (forward_) {
      station.Forward(*forward_, start.speed);
    } else {
      station.Session().OpenOrWait(start.device, start.speed);
    }
    // ppoll over the station's list, until a stop signal, a server that stopped or a forward
    // destination that would loop ends it.
    while (!status_) {
      if (!PollOnce(station.Loop(), std::nullopt, [&] { return status_.has_value(); })) {
        status_ = Fail(kExitFailure, "poll failed");
      }
    }
    station.Stop();
    return *status_;
  }

 private:
  // The settings file read, the options taken over it and checked. The exit status when the
  // program cannot start, its message on standard error.
  std::optional<int> ReadStart(const TOptions& options, const std::string& settings_path,
                               TStart& start) {
    TWindowSettings settings;
    TServerSettings server_settings;
    try {
      const TIniStore store(settings_path);
      settings = ReadSettings(store, 0, 0);
      server_settings = ReadServerSettings(store);
      start.dialect = ReadDialect(store, &start.dialect_problem);
    } catch (const std::exception& e) {
      return Fail(kExitFailure, e.what());
    }
    if (options.dialect) {
      const std::optional<TDialect> chosen = ParseDialect(*options.dialect);
      if (!chosen) {
        return Fail(kExitUsage,
                    "--dialect wants tonebridge or cwdaemon, not '" + *options.dialect + "'");
      }
      start.dialect = *chosen;
      start.dialect_problem.clear();
    }
    start.port_text = options.port.value_or(settings.port);
    start.device = options.device.value_or(settings.device);
    const std::string speed_text = options.speed.value_or(settings.speed);
    server_settings.listen = options.listen.value_or(server_settings.listen);
    server_settings.allow = options.allow.value_or(server_settings.allow);
    try {
      // The options are checked against what the keyer and the network take; the settings
      // file's values keep the window's conversions.
      std::optional<std::string> problem;
      if (options.port) problem = RangeProblem("--port", *options.port, 1, 65535, "");
      if (problem) return Fail(kExitUsage, *problem);
      StrToPort(start.port_text);
      if (options.forward) forward_ = ParseForwardDestination(*options.forward);
      if (options.speed) {
        problem =
            forward_
                ? RangeProblem("--speed", *options.speed, 4, 60, " WPM (what cwdaemon takes)")
                : RangeProblem("--speed", *options.speed, 5, 99, " WPM (what a WinKeyer takes)");
      }
      if (problem) return Fail(kExitUsage, *problem);
      start.speed = static_cast<uint16_t>(static_cast<uint64_t>(StrToInt(speed_text)));  // low 16
    } catch (const EConvertError& e) {
      return Fail(kExitUsage, e.what());
    } catch (const std::invalid_argument& e) {
      return Fail(kExitUsage, e.what());
    }
    if (const std::optional<std::string> problem =
            CheckServerPolicy(server_settings, start.policy, options.listen ? "--listen" : "listen",
                              options.allow ? "--allow" : "allow")) {
      return Fail(kExitUsage, *problem);
    }
    return std::nullopt;
  }

  // What the station reports: the log lines on standard output, and the events that end the
  // program with their exit status.
  void Report(const TStationReport& report) {
    using TKind = TStationReport::TKind;
    switch (report.kind) {
      case TKind::kLogLine:
        WriteStdoutLine(report.text);
        break;
      case TKind::kServerFailed:
        WriteStdoutLine(report.failure.ToString());
        break;
      case TKind::kServerStopped:
        // A station without its server is no use: let the service restart it.
        status_ = kExitFailure;
        break;
      case TKind::kKeyerChanged:
        break;
      case TKind::kEnd:
        status_ = report.text.empty() ? report.exit_status : Fail(report.exit_status, report.text);
        break;
    }
  }

  int Fail(int status, const std::string& message) const {
    // The exit status says it when standard error is closed.
    WriteStderr(std::string(program_) + ": " + message + "\n").IgnoreError();
    return status;
  }

  const char* program_;
  std::optional<TForwardDestination> forward_;
  std::optional<int> status_;  // once the program is to end
};

}  // namespace

int RunHeadless(const char* program, const TOptions& options) {
  return THeadless(program).Run(options);
}

}  // namespace tonebridge
