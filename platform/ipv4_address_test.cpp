/*
 * Checks parsing, formatting and the own-address test on literal addresses, asking the real
 * interface list where loopback and any do not settle the answer.
 */
#include "platform/ipv4_address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace tonebridge {
namespace {

TEST(Ipv4AddressTest, DottedLiteralsOnly) {
  const std::optional<in_addr> address = ParseDottedIPv4("192.0.2.7");
  ASSERT_TRUE(address.has_value());
  EXPECT_EQ(ntohl(address->s_addr), 0xC0000207u);
  EXPECT_EQ(DottedIPv4(*address), "192.0.2.7");
  for (const char* text : {"", "localhost", "192.0.2", "192.0.2.256", " 192.0.2.7", "::1"}) {
    EXPECT_FALSE(ParseDottedIPv4(text).has_value()) << text;
  }
}

TEST(Ipv4AddressTest, OwnAddressesAreLoopbackAnyBroadcastAndTheInterfaces) {
  for (const char* own : {"127.0.0.1", "127.3.2.1", "0.0.0.0", "255.255.255.255"}) {
    // The fallback is the wrong answer here and below, so a failed interface query fails the test
    // too.
    EXPECT_TRUE(IsOwnAddress(*ParseDottedIPv4(own)).ValueOr(false)) << own;
  }
  // TEST-NET-3: documentation only, on no interface of a test machine.
  EXPECT_FALSE(IsOwnAddress(*ParseDottedIPv4("203.0.113.9")).ValueOr(true));
}

}  // namespace
}  // namespace tonebridge
