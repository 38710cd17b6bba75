// An IPv4 datagram socket: the command listener (Listen, GetMessage) and the cwdaemon sender
// (Connect, SendMessage) use the same class. It is passive: the owner watches Handle() for
// readability and calls GetMessage once per readable event. Failures are reported through the
// error handler with the texts operators see ("Error on bind [98]: Address already in use");
// only an empty send raises.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tonebridge {

class TUdpSocket {
 public:
  using ErrorHandler = std::function<void(const std::string& message)>;

  TUdpSocket() = default;
  ~TUdpSocket();  // closes an open socket first
  TUdpSocket(const TUdpSocket&) = delete;
  TUdpSocket& operator=(const TUdpSocket&) = delete;

  // Where the reports go; with none they are dropped.
  ErrorHandler OnError;

  // Destination of Connect: a dotted IPv4 address or a host name, and the port.
  std::string Host;
  uint16_t Port = 0;

  // Non-blocking socket, SO_BROADCAST set, SO_REUSEADDR not set, bound to `address`:`port`.
  // False after the reason has been reported.
  bool Listen(uint16_t port, const std::string& address = "0.0.0.0");

  // Closes a connected socket, then opens a new non-blocking one with broadcast permitted and
  // sets the destination from Host and Port (looked up when not dotted; 0.0.0.0 when the
  // lookup finds nothing). Sends nothing and binds nothing. False only when the socket cannot
  // be created or broadcast cannot be permitted.
  bool Connect();

  // Closes the socket at once; no further reports.
  void Disconnect();

  bool Connected() const { return fd_ >= 0; }
  int Handle() const { return fd_; }

  // Reads exactly one datagram into `message` (the whole datagram, never part of one). Gives
  // its size, or 0 when nothing was read: no datagram waiting, an empty datagram (ignored),
  // or a failure, which is reported. A failure that is not transient also closes the socket.
  size_t GetMessage(std::string& message);

  // Sends `data` as one datagram to the destination of Connect. Raises std::invalid_argument
  // ("Invalid buffersize 0 in Send") for empty data. Gives the bytes sent, 0 when dropped.
  size_t SendMessage(const std::string& data);

 private:
  void Report(const std::string& what, int error);
  void CloseSocket();

  int fd_ = -1;
  sockaddr_in destination_{};
  bool send_blocked_ = false;       // the last send met a full buffer
  std::vector<char> receive_buffer_;  // 262,144 bytes once the first datagram is read
};

}  // namespace tonebridge
