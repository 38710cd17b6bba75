// An IPv4 datagram socket: the command listener (Listen, GetMessage) and the cwdaemon sender
// (Connect, SendMessage) use the same class. It is passive: the owner watches Handle() for
// readability and calls GetMessage once per readable event. Each call that can fail returns
// its status, whose report line is the text operators see ("Error on bind [98]: Address
// already in use"); only an empty send raises.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/status.h"

namespace tonebridge {

// True for the send errors that concern the one datagram (EMSGSIZE, EINVAL, a full buffer, ...);
// false for those that may concern every later one (no route to the host, a firewall, a broken
// socket), after which a connected sender does well to open a new socket.
bool IsPerDatagramSendError(int error);

class TUdpSocket {
 public:
  // The system calls whose rare failures (ENOBUFS, EAGAIN, ...) decide what the socket does
  // next; tests swap them to make those failures happen.
  struct TSysCalls {
    ssize_t (*RecvFrom)(int, void*, size_t, int, sockaddr*, socklen_t*) = ::recvfrom;
    ssize_t (*SendTo)(int, const void*, size_t, int, const sockaddr*, socklen_t) = ::sendto;
    int (*Poll)(pollfd*, nfds_t, int) = ::poll;
    int (*Connect)(int, const sockaddr*, socklen_t) = ::connect;
  };

  // Largest datagram GetMessage takes in one piece, more than UDP can carry.
  static constexpr size_t kReceiveBufferSize = 262144;

  TUdpSocket() = default;
  ~TUdpSocket();  // closes an open socket first
  TUdpSocket(const TUdpSocket&) = delete;
  TUdpSocket& operator=(const TUdpSocket&) = delete;

  TSysCalls Sys;

  // Destination of Connect: a dotted IPv4 address or a host name, and the port.
  std::string Host;
  uint16_t Port = 0;

  // Closes an open socket, then opens a non-blocking one with SO_BROADCAST set and SO_REUSEADDR
  // not set, bound to `address`:`port`. Fails with the step ("Error on bind") and its error.
  TStatus Listen(uint16_t port, const std::string& address = "0.0.0.0");

  // Closes a connected socket, then opens a new non-blocking one with broadcast permitted and
  // connects it to the destination from Host and Port (looked up when not dotted; 0.0.0.0 when
  // the lookup finds nothing), so that only the destination's datagrams come back through it.
  // Sends nothing: the system picks the source port at the first send. Fails when the socket
  // cannot be set up (Connected() false), or with "Error on connect" when the system has no
  // route to the destination now (Connected() true: the socket is there, unconnected).
  TStatus Connect();
  // The same on a new socket to the destination found by the last Connect, without looking
  // the host up again.
  TStatus Reconnect();

  // Closes the socket at once; no further failures.
  void Disconnect();

  bool Connected() const { return fd_ >= 0; }
  int Handle() const { return fd_; }
  // The local port the socket is bound to (the one Listen chose for port 0); 0 when none.
  uint16_t LocalPort() const;

  // Reads exactly one datagram into `message` (the whole datagram, never part of one); leaves
  // it empty when nothing was read: no datagram waiting, an empty datagram (ignored), or a
  // failure ("Get error" and the OS error). A transient failure (ENOBUFS, ENOMEM), or the error
  // an ICMP message left about an earlier datagram (ECONNREFUSED, EHOSTUNREACH, ...), leaves the
  // socket open; any other is about the socket itself and closes it.
  TStatus GetMessage(std::string& message);
  // The sender of the datagram the last GetMessage read (0.0.0.0 before any).
  in_addr LastSender() const { return last_sender_; }
  // Its port (0 before any).
  uint16_t LastSenderPort() const { return last_sender_port_; }

  // Sends `data` as one datagram to the destination of Connect. Raises std::invalid_argument
  // ("Invalid buffersize 0 in Send") for empty data. Fails with "Send error" and the OS error
  // when the datagram could not go; the failure concerns that datagram alone and the socket
  // stays open (a listener that cannot answer one sender still hears the others). After
  // EAGAIN/ENOBUFS later sends are dropped ("Send buffer full, try again later") until the
  // socket is writable again. After a read failure closed the socket, sends fail with "Can't
  // send when not connected". A socket that was never connected, or that the owner closed,
  // drops the datagram without a failure.
  TStatus SendMessage(const std::string& data);
  // The same to `address`:`port` instead (a reply from a listening socket: its source port is
  // the one it listens on).
  TStatus SendMessageTo(const std::string& data, in_addr address, uint16_t port);

 private:
  TStatus OpenSocket();
  TStatus ConnectSocket();
  void CloseSocket();

  int fd_ = -1;
  sockaddr_in destination_{};
  bool send_blocked_ = false;         // the last send met a full buffer
  bool closed_by_error_ = false;      // the socket was closed after a failure, not by the owner
  std::vector<char> receive_buffer_;  // kReceiveBufferSize bytes once the first read happens
  in_addr last_sender_{};
  uint16_t last_sender_port_ = 0;
};

}  // namespace tonebridge
