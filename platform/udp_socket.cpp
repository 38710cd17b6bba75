#include "platform/udp_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <unistd.h>

#include <stdexcept>

#include "platform/sys_call.h"

namespace tonebridge {
namespace {

bool IsBufferShortage(int error) {
  return error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS;
}

// Read failures that leave the socket as it was: a passing shortage of memory, or the error an
// ICMP message left behind about an earlier datagram (a port or a host that could not be
// reached), which the read reports once and forgets.
bool ReadFailureKeepsSocket(int error) {
  return error == ENOBUFS || error == ENOMEM || error == ECONNREFUSED || error == EHOSTUNREACH ||
         error == ENETUNREACH || error == EHOSTDOWN || error == ENETDOWN;
}

// The first IPv4 address of `host`, or 0.0.0.0 when there is none.
in_addr ResolveIPv4(const std::string& host) {
  in_addr address{};
  if (::inet_pton(AF_INET, host.c_str(), &address) == 1) return address;
  address.s_addr = htonl(INADDR_ANY);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return address;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET && entry->ai_addr != nullptr) {
      address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr;
      break;
    }
  }
  ::freeaddrinfo(found);
  return address;
}

}  // namespace

bool IsPerDatagramSendError(int error) {
  return error == EINTR || error == EMSGSIZE || error == EFAULT || error == EINVAL ||
         error == EOPNOTSUPP || IsBufferShortage(error);
}

TUdpSocket::~TUdpSocket() {
  CloseSocket();
}

TStatus TUdpSocket::OpenSocket() {
  CloseSocket();
  closed_by_error_ = false;
  send_blocked_ = false;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return TStatus::FromErrno("Socket error");
  fd_ = fd;
  TStatus opened;
  const int flags = ::fcntl(fd_, F_GETFL);
  const int on = 1;
  if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) < 0) {
    opened = TStatus::FromErrno("Error on SetBlocking");
  } else if (::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) < 0) {
    opened = TStatus::FromErrno("SetSockOpt error");
  }
  if (!opened.Ok()) CloseSocket();
  return opened;
}

TStatus TUdpSocket::Listen(uint16_t port, const std::string& address) {
  if (TStatus opened = OpenSocket(); !opened.Ok()) return opened;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  TStatus bound;
  if (::inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1) {
    bound = TStatus::Error(EINVAL, "Error on bind");
  } else if (::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) < 0) {
    bound = TStatus::FromErrno("Error on bind");
  }
  if (!bound.Ok()) CloseSocket();
  return bound;
}

TStatus TUdpSocket::Connect() {
  if (TStatus opened = OpenSocket(); !opened.Ok()) return opened;
  destination_ = sockaddr_in{};
  destination_.sin_family = AF_INET;
  destination_.sin_port = htons(Port);
  destination_.sin_addr = ResolveIPv4(Host);
  return ConnectSocket();
}

TStatus TUdpSocket::Reconnect() {
  if (TStatus opened = OpenSocket(); !opened.Ok()) return opened;
  return ConnectSocket();
}

TStatus TUdpSocket::ConnectSocket() {
  // Connected, the socket takes datagrams from the destination alone; the route is looked up
  // now, so a missing one fails here.
  if (Sys.Connect(fd_, reinterpret_cast<const sockaddr*>(&destination_), sizeof destination_) < 0) {
    return TStatus::FromErrno("Error on connect");
  }
  return {};
}

void TUdpSocket::Disconnect() {
  CloseSocket();
  closed_by_error_ = false;
  send_blocked_ = false;
}

TStatus TUdpSocket::GetMessage(std::string& message) {
  message.clear();
  if (fd_ < 0) return {};
  if (receive_buffer_.empty()) receive_buffer_.resize(kReceiveBufferSize);
  sockaddr_in sender{};
  const auto received = SysCall([&] {
    sender = sockaddr_in{};
    socklen_t sender_size = sizeof sender;
    return Sys.RecvFrom(fd_, receive_buffer_.data(), receive_buffer_.size(), 0,
                        reinterpret_cast<sockaddr*>(&sender), &sender_size);
  });
  const ssize_t n = received.value;
  if (n >= 0) {
    last_sender_ = sender.sin_addr;
    last_sender_port_ = ntohs(sender.sin_port);
  }
  if (n > 0) {
    message.assign(receive_buffer_.data(), static_cast<size_t>(n));
    return {};
  }
  if (n == 0) return {};  // an empty datagram: nothing to hand on, the socket stays open
  TStatus failed = TStatus::Error(received.Code(), "Get error");
  if (failed.Code() == EAGAIN || failed.Code() == EWOULDBLOCK) return {};  // nothing waiting
  if (!ReadFailureKeepsSocket(failed.Code())) {
    CloseSocket();
    closed_by_error_ = true;
  }
  return failed;
}

TStatus TUdpSocket::SendMessage(const std::string& data) {
  return SendMessageTo(data, destination_.sin_addr, ntohs(destination_.sin_port));
}

TStatus TUdpSocket::SendMessageTo(const std::string& data, in_addr address, uint16_t port) {
  if (data.empty()) throw std::invalid_argument("Invalid buffersize 0 in Send");
  if (fd_ < 0) {
    if (closed_by_error_) return TStatus::Plain(ENOTCONN, "Can't send when not connected");
    return {};
  }
  if (send_blocked_) {
    pollfd writable{fd_, POLLOUT, 0};
    const int ready = SysCall([&] { return Sys.Poll(&writable, 1, 0); }).value;
    if (ready <= 0 || (writable.revents & POLLOUT) == 0) {
      return TStatus::Plain(EAGAIN, "Send buffer full, try again later");
    }
    send_blocked_ = false;
  }
  sockaddr_in destination{};
  destination.sin_family = AF_INET;
  destination.sin_addr = address;
  destination.sin_port = htons(port);
  const auto sent = SysCall([&] {
    return Sys.SendTo(fd_, data.data(), data.size(), MSG_NOSIGNAL,
                      reinterpret_cast<const sockaddr*>(&destination), sizeof destination);
  });
  if (sent.Ok()) return {};
  TStatus failed = TStatus::Error(sent.Code(), "Send error");
  // Whatever the error, it ends this datagram and not the socket: a listening socket that
  // cannot answer one sender (no route back, a firewall) still hears every other one.
  if (IsBufferShortage(failed.Code())) send_blocked_ = true;
  return failed;
}

void TUdpSocket::CloseSocket() {
  if (fd_ < 0) return;
  const int fd = fd_;
  fd_ = -1;
  // Linux releases the descriptor even when close fails, so it is never retried, and there is
  // nothing left to do about a failure.
  ::close(fd);
}

uint16_t TUdpSocket::LocalPort() const {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
  return ntohs(address.sin_port);
}

}  // namespace tonebridge
