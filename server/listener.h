// The command listener: a UDP socket on all IPv4 interfaces (or the one address it is given) that
// receives the client programs' messages. Passive: the window watches Handle() in its event loop and calls ReadOne() each
// time it is readable; ReadOne reads exactly one datagram and hands it to the message handler.
// Failures go to the error handler as one line each ("Error on bind [98]: Address already in
// use"). It sends only what its owner replies to a sender, from the listening socket.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/udp_socket.h"
#include "server/interpreter.h"

namespace tonebridge {

class TCommandListener {
 public:
  using MessageHandler = std::function<void(std::string_view message)>;
  using ErrorHandler = std::function<void(const std::string& text)>;
  // Whether a datagram from `sender` is handed on; without one every datagram is.
  using SenderCheck = std::function<bool(in_addr sender)>;

  TCommandListener(MessageHandler on_message, ErrorHandler on_error);

  // Converts the port text strictly (EConvertError when it is not a number or not a port) and
  // listens on `address` (dotted IPv4) at that port. False when binding failed; the reason has
  // been reported.
  bool Start(const std::string& port_text, const std::string& address = "0.0.0.0");

  void SetSenderCheck(SenderCheck check) { check_ = std::move(check); }

  // Closes the socket at once.
  void Stop();

  // Listening: true from a successful Start until Stop, or until a read failure closed the
  // socket (reported through the error handler).
  bool Running() const;
  int Handle() const;
  // The port it listens on (the system's choice for port 0); 0 while not listening.
  uint16_t Port() const { return socket_.LocalPort(); }

  // Reads one datagram, if any, and hands it on; an empty datagram, or one from a sender the
  // check turns away, is not.
  void ReadOne();
  // The sender of the datagram ReadOne handed on last (0.0.0.0:0 before any).
  in_addr LastSender() const { return socket_.LastSender(); }
  uint16_t LastSenderPort() const { return socket_.LastSenderPort(); }
  // Sends `data` (not empty) as one datagram to `address`:`port` from the listening socket, so
  // that it comes from the port the sender sent to; nothing while not listening.
  void Reply(const std::string& data, in_addr address, uint16_t port) {
    socket_.SendMessageTo(data, address, port);
  }

 private:
  MessageHandler on_message_;
  SenderCheck check_;
  TUdpSocket socket_;
  std::string message_;  // reused for every datagram
};

// What the window does with a listener error: the line on standard output, always, then the
// same line in the debug log.
void ReportListenerError(const std::string& line, const LogSink& log);

}  // namespace tonebridge
