/*
 * Converts IPv4 addresses between dotted text and in_addr, which holds them in network byte order,
 * and matches an address against this machine's own.
 */
#include "platform/ipv4_address.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>

#include "platform/sys_call.h"

namespace tonebridge {

std::optional<in_addr> ParseDottedIPv4(std::string_view text) {
  in_addr address{};
  // inet_pton needs a terminated string, which a string_view does not promise, hence the copy.
  if (::inet_pton(AF_INET, std::string(text).c_str(), &address) != 1) return std::nullopt;
  return address;
}

std::string DottedIPv4(in_addr address) {
  char dotted[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address, dotted, sizeof dotted);
  return dotted;
}

TStatusOr<bool> IsOwnAddress(in_addr address) {
  const uint32_t host = ntohl(address.s_addr);
  if (host == INADDR_ANY || (host >> 24) == 127) return true;
  ifaddrs* list = nullptr;
  if (const auto asked = SysCallOnce([&] { return ::getifaddrs(&list); }); !asked.Ok()) {
    return asked.status;
  }
  bool own = false;
  for (const ifaddrs* entry = list; entry != nullptr && !own; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    own = in->sin_addr.s_addr == address.s_addr;
    // ifa_broadaddr shares its storage with a point-to-point link's peer address; only the flag
    // tells that it holds a broadcast address.
    if (!own && entry->ifa_broadaddr != nullptr && (entry->ifa_flags & IFF_BROADCAST) != 0) {
      const auto* broadcast = reinterpret_cast<const sockaddr_in*>(entry->ifa_broadaddr);
      own = broadcast->sin_addr.s_addr == address.s_addr;
    }
  }
  ::freeifaddrs(list);
  return own || address.s_addr == INADDR_BROADCAST;
}

}  // namespace tonebridge
