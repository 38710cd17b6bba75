#include "tests/support/loopback_udp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace tonebridge::test_support {

sockaddr_in LoopbackAddress(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

uint16_t BoundPort(int fd) {
  sockaddr_in local{};
  socklen_t size = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0) {
    ADD_FAILURE() << "getsockname failed on descriptor " << fd << ": errno " << errno;
    return 0;
  }
  return ntohs(local.sin_port);
}

TLoopbackPeer::TLoopbackPeer() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
  const sockaddr_in local = LoopbackAddress(0);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    ADD_FAILURE() << "loopback peer: cannot bind, errno " << errno;
    // port_ stays 0; the destructor still closes a socket that opened but did not bind.
    return;
  }
  port_ = BoundPort(fd_);
}

TLoopbackPeer::~TLoopbackPeer() {
  if (fd_ >= 0) ::close(fd_);
}

void TLoopbackPeer::SendTo(uint16_t port, const std::string& data) const {
  const sockaddr_in to = LoopbackAddress(port);
  // ASSERT_EQ can only be used in a function that returns void, so a failed send shows up as a
  // test failure and not as a result.
  ASSERT_EQ(
      ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
      static_cast<ssize_t>(data.size()));
}

std::optional<TDatagram> TLoopbackPeer::Next(int timeout_ms) const {
  if (!WaitForEvents(fd_, POLLIN, timeout_ms)) return std::nullopt;
  std::vector<char> buffer(70000);  // more than the largest datagram
  sockaddr_in from{};
  socklen_t size = sizeof from;
  ssize_t n;
  do {
    n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &size);
  } while (n < 0 && errno == EINTR);
  // An empty datagram gives n equal to 0 and is a valid result.
  if (n < 0) return std::nullopt;
  return TDatagram{std::string(buffer.data(), static_cast<size_t>(n)), ntohs(from.sin_port)};
}

std::string TLoopbackPeer::Receive(uint16_t* from_port) const {
  const std::optional<TDatagram> datagram = Next();
  if (!datagram) return "<nothing>";
  if (from_port != nullptr) *from_port = datagram->source_port;
  return datagram->bytes;
}

void SendDatagram(uint16_t port, const std::string& bytes) {
  // The temporary peer closes its socket when this statement ends, so no reply can be read.
  TLoopbackPeer().SendTo(port, bytes);
}

}  // namespace tonebridge::test_support
