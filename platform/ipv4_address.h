// IPv4 addresses as text and as this machine's own.
#pragma once

#include <netinet/in.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/status.h"

namespace tonebridge {

// The address of a dotted IPv4 literal ("127.0.0.1"); none for anything else (host names too).
std::optional<in_addr> ParseDottedIPv4(std::string_view text);

// The dotted form of `address`.
std::string DottedIPv4(in_addr address);

// Whether `address` reaches this machine: loopback, any, the broadcast address, or one of its
// interfaces' addresses or broadcast addresses. Unless it is loopback or any, the interfaces
// are asked; the failure when they cannot be.
TStatusOr<bool> IsOwnAddress(in_addr address);

}  // namespace tonebridge
