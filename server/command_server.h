// The command server: the UDP socket the client programs send to, and the interpreter, wired
// once. A datagram goes one way, down: the server reads it, the interpreter turns it into calls
// on the keyer and log lines. The keyer is the server's interface of it, TServerKeyer
// (server/server_keyer.h), which the server owns; the program gives it a TFacadeKeyer on the
// keyer facade. Passive: the front-end watches Handle() and calls ReadNow() each time it is
// readable. Log lines go to the log sink; the socket's failures are returned, one report line
// each ("Error on bind [98]: Address already in use"), for the front-end to tell. It sends
// nothing of its own but the cwdaemon dialect's replies: to the sender that asked for one if
// that sender is allowed, from the listening socket; when forwarding, the cwdaemon's replies go
// on to the sender of the latest message that asked for one (ESC 'h', or text with '^').
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/status.h"
#include "platform/udp_socket.h"
#include "server/cwdaemon_commands.h"
#include "server/cwdaemon_dialect.h"
#include "server/interpreter.h"
#include "server/sender_address.h"
#include "server/sender_filter.h"
#include "server/server_keyer.h"

namespace tonebridge {

// The log line for the first reset (ESC 0) that the specified dialect ignores.
inline constexpr char kResetHint[] =
    "Ignored a reset (ESC 0): not acted on in this dialect; a logger whose stop key sends "
    "ESC 0 wants [Keyer] dialect = cwdaemon";

class TCommandServer {
 public:
  using Clock = std::chrono::steady_clock;

  // The server keeps `keyer` to its end, and lets go of every hook it set in it then; what
  // `keyer` drives (the facade of a TFacadeKeyer) must outlive the server.
  TCommandServer(std::unique_ptr<TServerKeyer> keyer, LogSink log);
  ~TCommandServer();
  TCommandServer(const TCommandServer&) = delete;
  TCommandServer& operator=(const TCommandServer&) = delete;

  // Converts the port text strictly (EConvertError when it is not a number or not a port,
  // before anything is bound) and listens on `address` (dotted IPv4; every interface by
  // default) at that port. Fails when binding failed.
  TStatus Start(const std::string& port_text, const std::string& address = "0.0.0.0");
  // From now on a datagram from a sender that `allowed` does not name is dropped before it is
  // interpreted, and logged ("Ignored a message from 192.0.2.7: not allowed") once a minute at
  // most per sender. Every sender is allowed until this is called.
  void SetAllowed(TAllowList allowed) { allowed_ = std::move(allowed); }
  const TAllowList& Allowed() const { return allowed_; }
  // Closes the socket at once.
  void Stop();
  // The clock of the once-a-minute lines (tests set their own).
  void SetClock(std::function<Clock::time_point()> now) { now_ = std::move(now); }
  // The socket's system calls, for tests that make them fail.
  TUdpSocket::TSysCalls& SocketCalls() { return socket_.Sys; }
  // True from a successful Start until Stop, or until a read failure that is about the socket
  // closed it. A reply that cannot go never closes it: that failure is logged ("Reply to
  // 192.0.2.7 not sent: Send error [101]: Network is unreachable") once a minute at most per
  // destination.
  bool Running() const { return socket_.Connected(); }
  int Handle() const { return socket_.Handle(); }
  // The port it listens on (the system's choice for port 0); 0 while not listening.
  uint16_t Port() const { return socket_.LocalPort(); }

  // Reads one datagram, if there is one, and interprets it; an empty datagram, or one from a
  // sender the allow list turns away, is not. Fails when the read failed (a failure other than
  // a passing shortage of memory closes the socket: Running() turns false).
  TStatus ReadNow();

  // Reads the messages that follow in `dialect` (the specified one by default); the cwdaemon
  // dialect's settings start from `start`. The specified dialect does not act on a reset
  // (ESC 0): the first one after each Start adds a log line that points to the cwdaemon dialect
  // (kResetHint), for loggers whose stop key sends it.
  void SetDialect(TDialect dialect, TCwdaemonStart start = {});
  TDialect Dialect() const { return dialect_; }

  // Interprets one message as if it had arrived. Text the keyer could not take (more than it
  // holds, or while its line is lost) is logged as "Not keyed: N characters" after it.
  void Interpret(std::string_view message);
  // The same for a message from `sender`: the replies it asks for go there.
  void Interpret(std::string_view message, const std::optional<TSenderAddress>& sender);

 private:
  bool Allowed(in_addr sender);

  std::unique_ptr<TServerKeyer> keyer_;
  TDialect dialect_ = TDialect::kTonebridge;
  bool reset_hinted_ = false;  // since the last Start
  std::unique_ptr<TCwdaemonCommands> cwdaemon_;
  LogSink log_;
  void Reply(const std::string& reply, const TSenderAddress& to);

  TAllowList allowed_;
  std::function<Clock::time_point()> now_ = Clock::now;
  TIgnoredSenders ignored_;
  TAddressNotes unanswered_;  // destinations a reply could not go to
  TUdpSocket socket_;
  std::string message_;  // reused for every datagram
  // Forwarding: who asked last for a reply, where the cwdaemon's replies go.
  std::optional<TSenderAddress> forward_reply_to_;
};

}  // namespace tonebridge
