/*
 * Ties a keyer, a command server, a keyer session and a forward lookup to one event loop.
 * AddToLoop registers the watches once, each asking through a lambda whether its part exists, so
 * parts can come and go without the list changing. A datagram runs from the server's descriptor
 * through ServerReadable to the keyer behind TFacadeKeyer, and failures and log lines leave
 * through Report. StartServer comes before Forward, since AfterLookup compares the destination
 * with the port that StartServer stored.
 */
#include "station/station.h"

#include <exception>
#include <utility>

#include "keyer/keyer_loop.h"
#include "keyer/uCWKeying.h"
#include "platform/ini_store.h"
#include "platform/ipv4_address.h"
#include "server/facade_keyer.h"
#include "station/message_dialect.h"
#include "station/options.h"

namespace tonebridge {
namespace {

TStationReport Of(TStationReport::TKind kind) {
  TStationReport report;
  report.kind = kind;
  return report;
}

}  // namespace

std::optional<std::string> CheckServerPolicy(const TServerSettings& values, TServerPolicy& policy,
                                             const std::string& listen_name,
                                             const std::string& allow_name) {
  TAllowList allowed;
  try {
    // Called for its error alone: the policy keeps the address as text, which is what Start is
    // given.
    ParseListenAddress(values.listen);
  } catch (const EAddressError& e) {
    return listen_name + ": " + e.what();
  }
  try {
    allowed = TAllowList::Parse(values.allow);
  } catch (const EAddressError& e) {
    return allow_name + ": " + e.what();
  }
  // Both values have parsed by here, so a bad one cannot leave the policy half changed.
  policy.listen = values.listen;
  policy.allow = values.allow;
  policy.allowed = std::move(allowed);
  return std::nullopt;
}

std::optional<std::string> LoadServerPolicy(const std::string& path, TServerPolicy& policy) {
  TServerSettings values;
  try {
    values = ReadServerSettings(TIniStore(path));
  } catch (const std::exception& e) {
    return std::string(e.what()) + ": the [Server] section cannot be read";
  }
  // With the default names a message says listen or allow, the keys as the file has them.
  return CheckServerPolicy(values, policy);
}

// keyer_ binds to *own_keyer_, so own_keyer_ must stay declared before it: members are initialised
// in that order.
TStation::TStation(TSetup setup)
    : report_(std::move(setup.report)),
      settings_path_(std::move(setup.settings_path)),
      own_keyer_(setup.keyer ? std::move(setup.keyer) : std::make_unique<TCWKeying>()),
      keyer_(*own_keyer_) {
  keyer_.KeyType = ktWinKeyer;
  keyer_.DebugMode = true;
  if (setup.stop_signals) stop_.emplace();
  server_ = std::make_unique<TCommandServer>(std::make_unique<TFacadeKeyer>(keyer_), Logger());
  session_ = std::make_unique<TKeyerSession>(keyer_, Logger());
  session_->OnStateChanged = [this](TKeyerSession::TState state) {
    TStationReport report = Of(TStationReport::TKind::kKeyerChanged);
    report.keyer = state;
    Report(std::move(report));
  };
  if (settings_path_) {
    // The keyer's own settings come from the settings file afresh at every open.
    session_->ReadKeyerSettings = [this] { return LoadKeyerSettings(settings_path_()); };
  }
  AddToLoop(std::move(setup.on_server_readable));
}

// own_keyer_ and session_ stay empty here, which is why the watches in AddToLoop test for a
// session.
TStation::TStation(TCWKeying& keyer, bool server, StationSink report)
    : report_(std::move(report)), keyer_(keyer) {
  if (server) {
    server_ = std::make_unique<TCommandServer>(std::make_unique<TFacadeKeyer>(keyer_), Logger());
  }
  AddToLoop(nullptr);
}

// Members go in reverse order of declaration: the loop's list first, then the lookup, the session
// and the server, and the owned keyer after them, as session and server were made over it.
TStation::~TStation() = default;

void TStation::AddToLoop(std::function<void()> on_server_readable) {
  if (!on_server_readable) on_server_readable = [this] { ServerReadable(); };
  // A descriptor of -1, or nullopt for a timer, means there is nothing to watch now. The handlers
  // dereference their part without a test, so they count on running only when it gave a descriptor
  // or deadline.
  loop_.AddDescriptor([this] { return stop_ ? stop_->Handle() : -1; },
                      [this] { End(kExitOk, ""); });
  loop_.AddDescriptor([this] { return server_ ? server_->Handle() : -1; },
                      std::move(on_server_readable));
  // A reopen that is due runs before the keyer's own timed work.
  loop_.AddTimer([this] { return session_ ? session_->AttemptDeadline() : std::nullopt; },
                 [this] { session_->AttemptTick(); });
  AddKeyerToLoop(loop_, keyer_);
  loop_.AddDescriptor([this] { return session_ ? session_->WatchHandle() : -1; },
                      [this] { session_->WatchReadable(); });
  loop_.AddDescriptor([this] { return lookup_ ? lookup_->Handle() : -1; },
                      [this] {
                        lookup_->Readable();
                        // Comes last, as it may destroy lookup_.
                        AfterLookup();
                      });
  loop_.AddTimer([this] { return lookup_ ? lookup_->Deadline() : std::nullopt; },
                 [this] { lookup_->Tick(); });
}

void TStation::Report(TStationReport report) const {
  if (report_) report_(report);
}

void TStation::ReportFailure(const TStatus& failure) const {
  TStationReport report = Of(TStationReport::TKind::kServerFailed);
  report.failure = failure;
  Report(std::move(report));
}

void TStation::Log(const std::string& line) const {
  TStationReport report = Of(TStationReport::TKind::kLogLine);
  report.text = line;
  Report(std::move(report));
}

LogSink TStation::Logger() const {
  return [this](const std::string& line) { Log(line); };
}

// Only reports: nothing is closed here and the loop is not stopped, so a caller must return by
// itself.
void TStation::End(int exit_status, std::string why) const {
  TStationReport report = Of(TStationReport::TKind::kEnd);
  report.text = std::move(why);
  report.exit_status = exit_status;
  Report(std::move(report));
}

TStatus TStation::StartServer(const std::string& port_text, const TServerPolicy& policy,
                              bool announce) {
  // The filter is set before the socket opens, so the first datagram already meets this policy.
  server_->SetAllowed(policy.allowed);
  if (TStatus started = server_->Start(port_text, policy.listen); !started.Ok()) {
    ReportFailure(started);
    return started;
  }
  // A port_text of "0" lets the system choose, so the real number is asked back; AfterLookup needs
  // it.
  listening_ = server_->Port();
  if (announce) {
    Log("Server is running on UDP port " + std::to_string(listening_) +
        (policy.listen == "0.0.0.0" ? "" : " at " + policy.listen));
    if (!policy.allowed.AllowsEveryone()) Log("Taking messages only from " + policy.allow);
  }
  if (const std::optional<std::string> open = OpenServerLine(policy.listen, policy.allowed)) {
    Log(*open);
  }
  return TStatus();
}

void TStation::UseDialect(TDialect dialect, uint16_t start_speed,
                          const std::string& settings_path) {
  // Qualified, because inside this method the plain name finds the method itself.
  tonebridge::UseDialect(*server_, dialect, start_speed, settings_path, Logger());
}

// A read can fail with the server still running; the failure is then the only report made here.
void TStation::ServerReadable() {
  if (const TStatus read = server_->ReadNow(); !read.Ok()) {
    ReportFailure(read);
  }
  if (!server_->Running()) {
    // A read failure that is about the socket closed it (reported above); the watch on it ends
    // when this handler returns.
    Log("Server is NOT running");
    Report(Of(TStationReport::TKind::kServerStopped));
  }
}

void TStation::Forward(const TForwardDestination& to, uint16_t speed) {
  // Stored first, as AfterLookup reads it, perhaps before this method returns.
  forward_ = to;
  keyer_.KeyType = ktCWdaemon;
  keyer_.Port = to.port_text;
  keyer_.Speed = speed;  // the daemon gets it at the open
  keyer_.MarkAway();     // until the host is found, messages count as not keyed
  lookup_.emplace(to.host, Logger());
  lookup_->Start();
  AfterLookup();  // a dotted address is found at once
}

void TStation::AfterLookup() {
  if (!lookup_ || lookup_->State() != TForwardLookup::TState::kFound) return;
  // Copied out before the reset destroys the lookup.
  const in_addr address = lookup_->Address();
  lookup_.reset();
  // An equal port alone proves nothing, since a daemon on another host may use the same number.
  // When the check of the address itself fails, ValueOr(false) lets the forwarding go ahead.
  if (forward_->port == listening_ && IsOwnAddress(address).ValueOr(false)) {
    End(kExitUsage, "--forward " + forward_->host + ":" + forward_->port_text +
                        " is this program's own command port: it would loop for ever");
    return;
  }
  keyer_.Device = DottedAddress(address);
  keyer_.Open();  // with the start speed (or the last one a message set)
  if (!keyer_.Active) {
    End(kExitFailure, "cannot make a socket to forward to the daemon");
    return;
  }
  Log("Forwarding to the cwdaemon at " + forward_->host + ":" + forward_->port_text);
}

void TStation::Stop() {
  lookup_.reset();  // a lookup still running ends here, its child reaped
  keyer_.Close();   // the keyer's host close
}

}  // namespace tonebridge
