// TStation: one running Tonebridge station, free of Qt, as both front-ends drive it. It owns the
// keyer facade (tracing on), the command server over it, the keyer session, the forward lookup
// while one runs, the stop signals when the front-end wants them, and the one list of
// descriptors and deadlines that every loop watches: the window's watches, the headless
// program's ppoll, and the loops of the benchmarks and the tests. What happens in it comes back
// through one channel, its reports, in the order it happens. Where the two front-ends differ
// (where log lines go, when [Server] is read and what a bad value does, which event ends the
// program) the front-end chooses; the station does the work once.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/loop_contract.h"
#include "platform/status.h"
#include "platform/stop_signals.h"
#include "server/command_server.h"
#include "server/cwdaemon_dialect.h"
#include "server/sender_filter.h"
#include "station/forward_lookup.h"
#include "station/keyer_session.h"
#include "station/settings.h"

namespace tonebridge {

// One thing the station tells its front-end.
struct TStationReport {
  enum class TKind {
    kLogLine,        // `text`: one whole log line
    kServerFailed,   // `failure`: the server's socket failed; its line is the front-end's to write
    kServerStopped,  // the server stopped by itself (after its failure and "Server is NOT running")
    kKeyerChanged,   // `keyer`: the session lost the keyer, or opened it again, by itself
    kEnd,            // `exit_status`: the station cannot go on, or was told to stop; `text`, when
                     // not empty, says why (the headless program's message on standard error)
  };
  TKind kind = TKind::kLogLine;
  std::string text;
  TStatus failure;
  TKeyerSession::TState keyer = TKeyerSession::TState::kOffline;
  int exit_status = 0;
};
using StationSink = std::function<void(const TStationReport&)>;

// The [Server] values for a start of the server, checked: the address to listen on and the
// senders to take messages from.
struct TServerPolicy {
  std::string listen = "0.0.0.0";
  std::string allow;  // as written
  TAllowList allowed;
};

// Checks `values` into `policy`. What is wrong when a value cannot be used, as "`listen_name`:
// ..." or "`allow_name`: ..."; `policy` is then left as it was.
std::optional<std::string> CheckServerPolicy(const TServerSettings& values, TServerPolicy& policy,
                                             const std::string& listen_name = "listen",
                                             const std::string& allow_name = "allow");
// The [Server] section of the file at `path`, read now and checked. What is wrong when the file
// cannot be read or a value cannot be used.
std::optional<std::string> LoadServerPolicy(const std::string& path, TServerPolicy& policy);

class TStation {
 public:
  using SettingsLocator = std::function<std::string()>;

  struct TSetup {
    StationSink report;  // every report; without one they are dropped
    // The settings file: its [Keyer] section is read afresh before every open of the keyer.
    // Without one the keyer keeps the settings it has.
    SettingsLocator settings_path;
    std::unique_ptr<TCWKeying> keyer;  // the facade to drive; without one the station makes one
    bool stop_signals = false;         // SIGTERM, SIGINT and SIGHUP end the station (kExitOk)
    // What the list runs when the server's socket is readable; without it, ServerReadable().
    std::function<void()> on_server_readable;
  };

  // Makes the keyer facade's backend the WinKeyer and turns its tracing on. Opens nothing.
  explicit TStation(TSetup setup);
  // A station over `keyer`, which it neither owns nor changes (no session, its hooks left as they
  // are), with a command server over it when `server` is true: the loops of the benchmarks and of
  // tests that build their own keyer. `keyer` must outlive the station.
  explicit TStation(TCWKeying& keyer, bool server = false, StationSink report = nullptr);
  ~TStation();
  TStation(const TStation&) = delete;
  TStation& operator=(const TStation&) = delete;

  TCWKeying& Keyer() { return keyer_; }
  // REQUIRES: a station with a server.
  TCommandServer& Server() { return *server_; }
  // REQUIRES: a station that made its own keyer.
  TKeyerSession& Session() { return *session_; }
  // The one list of descriptors and deadlines: the stop signals, the server's socket, the
  // keyer's line, the watch on the keyer's device and the forward lookup's pipe; the keyer's
  // timed work (text paced onto the line, the next attempt to reopen) and the lookup's retry.
  TLoopContract& Loop() { return loop_; }

  // A log line through the report channel; the sink that does so.
  void Log(const std::string& line) const;
  LogSink Logger() const;

  // Starts the server on `port_text` (raises EConvertError when it is not a port) with `policy`.
  // `announce` logs the port and the senders taken first (the headless program's lines); then
  // the line about a server open to every sender. A failure to bind is reported and given back.
  TStatus StartServer(const std::string& port_text, const TServerPolicy& policy,
                      bool announce = false);
  // The messages that follow are read in `dialect`; a reset of the cwdaemon dialect goes back to
  // `start_speed` and to the [Keyer] section of the file at `settings_path`, read afresh.
  void UseDialect(TDialect dialect, uint16_t start_speed, const std::string& settings_path);
  // The server's socket is readable: one datagram is read and interpreted. A failure is
  // reported; a server that it stopped is logged and reported.
  void ServerReadable();

  // Forwards to the cwdaemon at `to` instead of keying a WinKeyer: its host is looked up while
  // the station serves (a dotted address at once), then the keyer's cwdaemon backend is opened
  // at `speed` (or the last speed a message set). Messages before then count as not keyed. A
  // destination that is this station's own command port, or a socket that cannot be made, ends
  // the station.
  void Forward(const TForwardDestination& to, uint16_t speed);

  // Ends the forward lookup (its child reaped) and gives the keyer its host close.
  void Stop();

 private:
  void Report(TStationReport report) const;
  void ReportFailure(const TStatus& failure) const;
  void End(int exit_status, std::string why) const;
  void AfterLookup();
  void AddToLoop(std::function<void()> on_server_readable);

  StationSink report_;
  SettingsLocator settings_path_;
  std::unique_ptr<TCWKeying> own_keyer_;
  TCWKeying& keyer_;
  std::optional<TStopSignals> stop_;
  std::unique_ptr<TCommandServer> server_;  // holds the keyer: it goes before it
  std::unique_ptr<TKeyerSession> session_;
  std::optional<TForwardDestination> forward_;
  std::optional<TForwardLookup> lookup_;
  uint16_t listening_ = 0;  // the server's port once it started
  TLoopContract loop_;
};

}  // namespace tonebridge
