// The command server: the UDP listener and the interpreter, wired once. A datagram goes one way,
// down: the listener reads it, the interpreter turns it into calls on the keyer and log lines.
// Passive like its listener: the front-end watches Handle() and calls ReadNow() each time it is
// readable. Log lines go to the log sink; the listener's failures go to the error sink (the
// window writes them to standard output and its log).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "server/cwdaemon_commands.h"
#include "server/cwdaemon_dialect.h"
#include "server/facade_commands.h"
#include "server/interpreter.h"
#include "server/listener.h"
#include "server/sender_filter.h"

namespace tonebridge {

class TCWKeying;

class TCommandServer {
 public:
  using ErrorSink = std::function<void(const std::string& line)>;

  // `keyer` must outlive every ReadNow().
  TCommandServer(TCWKeying& keyer, LogSink log, ErrorSink on_error);

  // Converts the port text strictly (EConvertError when it is not a number or not a port) and
  // listens on `address` (dotted IPv4; every interface by default) at that port. False when
  // binding failed; the reason went to the error sink.
  bool Start(const std::string& port_text, const std::string& address = "0.0.0.0");
  // From now on a datagram from a sender that `allowed` does not name is dropped before it is
  // interpreted, and logged ("Ignored a message from 192.0.2.7: not allowed") once a minute at
  // most per sender. Every sender is allowed until this is called.
  void SetAllowed(TAllowList allowed) { allowed_ = std::move(allowed); }
  // Closes the socket at once.
  void Stop();
  // True from a successful Start until Stop, or until a read failure closed the socket.
  bool Running() const;
  int Handle() const;
  // The port it listens on (the system's choice for port 0); 0 while not listening.
  uint16_t Port() const { return listener_.Port(); }

  // Reads one datagram, if there is one, and interprets it.
  void ReadNow();

  // Reads the messages that follow in `dialect` (the specified one by default); the cwdaemon
  // dialect's settings start from `start`.
  void SetDialect(TDialect dialect, TCwdaemonStart start = {});
  TDialect Dialect() const { return dialect_; }

  // Interprets one message as if it had arrived. Text the keyer could not take (more than it
  // holds, or while its line is lost) is logged as "Not keyed: N characters" after it.
  void Interpret(std::string_view message);

 private:
  TCWKeying& keyer_;
  TFacadeCommands commands_;
  TDialect dialect_ = TDialect::kTonebridge;
  std::unique_ptr<TCwdaemonCommands> cwdaemon_;
  LogSink log_;
  TAllowList allowed_;
  TIgnoredSenders ignored_;
  TCommandListener listener_;
};

}  // namespace tonebridge
