// The sender of a datagram: its IPv4 address and port, as the socket read them. A reply to the
// message goes back there.
#pragma once

#include <netinet/in.h>

#include <cstdint>

namespace tonebridge {

struct TSenderAddress {
  in_addr address{};
  uint16_t port = 0;
  bool operator==(const TSenderAddress& other) const {
    return address.s_addr == other.address.s_addr && port == other.port;
  }
};

}  // namespace tonebridge
