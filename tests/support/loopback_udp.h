// Loopback UDP for tests: a plain socket on 127.0.0.1 at a free port that sends to the code
// under test or receives from it, with bounded waits; and the port a socket is bound to.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <string>

#include "tests/support/fd_wait.h"

namespace tonebridge::test_support {

// 127.0.0.1:`port`.
sockaddr_in LoopbackAddress(uint16_t port);

// The local port `fd` is bound to (0 when it is not bound yet); a failed lookup fails the test
// and gives 0.
uint16_t BoundPort(int fd);

struct TDatagram {
  std::string bytes;
  uint16_t source_port = 0;
};

// A datagram socket bound to 127.0.0.1 at a port the system picks; a failed bind fails the test.
class TLoopbackPeer {
 public:
  TLoopbackPeer();
  ~TLoopbackPeer();
  TLoopbackPeer(const TLoopbackPeer&) = delete;
  TLoopbackPeer& operator=(const TLoopbackPeer&) = delete;

  uint16_t port() const { return port_; }
  int fd() const { return fd_; }

  // Sends `data` as one datagram to 127.0.0.1:`port`; a short or failed send fails the test.
  void SendTo(uint16_t port, const std::string& data) const;

  // The next datagram; nothing when none came within `timeout_ms` or the read failed.
  std::optional<TDatagram> Next(int timeout_ms = kWaitMs) const;

  // The next datagram's bytes and source port; "<nothing>" when none came.
  std::string Receive(uint16_t* from_port = nullptr) const;

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Sends one datagram to 127.0.0.1:`port` from a fresh socket.
void SendDatagram(uint16_t port, const std::string& bytes);

}  // namespace tonebridge::test_support
