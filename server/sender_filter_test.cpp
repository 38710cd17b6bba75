// The listen address and allow list as the settings and options give them, and the bounded log
// of senders turned away.
#include "server/sender_filter.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tonebridge {
namespace {

// Gives the address in network byte order, the form the filter takes. A literal that does not
// parse fails the test and is named in the failure.
in_addr Address(const char* dotted) {
  in_addr address{};
  EXPECT_EQ(::inet_pton(AF_INET, dotted, &address), 1) << dotted;
  return address;
}

TEST(AllowListTest, AddressesAndBlocksLetInWhatTheyName) {
  struct TCase {
    const char* list;
    const char* sender;
    bool allowed;
  };
  const TCase cases[] = {
      {"", "192.0.2.7", true},  // no list: every sender
      {"  ", "10.1.2.3", true},
      {"192.0.2.7", "192.0.2.7", true},
      {"192.0.2.7", "192.0.2.8", false},
      {"10.0.0.0/8", "10.255.0.1", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"192.168.1.9/24", "192.168.1.200", true},  // host bits of a block are ignored
      {"192.168.1.9/24", "192.168.2.1", false},
      {"127.0.0.1, 192.0.2.0/30", "192.0.2.3", true},
      {"127.0.0.1, 192.0.2.0/30", "192.0.2.4", false},
      {"127.0.0.1,192.0.2.0/30", "127.0.0.1", true},
      {"0.0.0.0/0", "203.0.113.5", true},
      {"203.0.113.5/32", "203.0.113.4", false},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(TAllowList::Parse(c.list).Allows(Address(c.sender)), c.allowed)
        << "'" << c.list << "' and " << c.sender;
  }
}

TEST(AllowListTest, ValuesThatAreNotAddressesNameTheBadItem) {
  const std::pair<const char*, const char*> cases[] = {
      {"localhost", "'localhost' is not an IPv4 address or a.b.c.d/N block"},
      {"10.0.0.0/33", "'10.0.0.0/33' is not an IPv4 address or a.b.c.d/N block"},
      {"10.0.0.0/", "'10.0.0.0/' is not an IPv4 address or a.b.c.d/N block"},
      {"10.0.0.0/-1", "'10.0.0.0/-1' is not an IPv4 address or a.b.c.d/N block"},
      {"127.0.0.1,,10.0.0.1", "'' is not an IPv4 address or a.b.c.d/N block"},
      {"127.0.0.1, 1.2.3", "'1.2.3' is not an IPv4 address or a.b.c.d/N block"},
      {"::1", "'::1' is not an IPv4 address or a.b.c.d/N block"},
  };
  for (const auto& [list, message] : cases) {
    try {
      TAllowList::Parse(list);
      ADD_FAILURE() << "'" << list << "' was accepted";
    } catch (const EAddressError& e) {
      // Compares the whole text, so for these items CommentHint must add nothing.
      EXPECT_EQ(e.what(), std::string(message));
    }
  }
}

TEST(ListenAddressTest, OnlyDottedIPv4Literals) {
  EXPECT_EQ(ParseListenAddress("127.0.0.1").s_addr, Address("127.0.0.1").s_addr);
  EXPECT_EQ(ParseListenAddress("0.0.0.0").s_addr, INADDR_ANY);
  for (const char* bad : {"localhost", "", "1.2.3.4.5", "256.0.0.1", " 127.0.0.1", "::"}) {
    EXPECT_THROW(ParseListenAddress(bad), EAddressError) << "'" << bad << "'";
  }
  try {
    ParseListenAddress("box");
  } catch (const EAddressError& e) {
    EXPECT_STREQ(e.what(), "'box' is not an IPv4 address");
  }
}

using Clock = TIgnoredSenders::Clock;
using std::chrono::seconds;

TEST(IgnoredSendersTest, EachSenderIsNamedOnceAMinute) {
  TIgnoredSenders ignored;
  // Times are handed in, so the test steps through a minute without waiting; only the differences
  // from `start` matter.
  const Clock::time_point start{};
  EXPECT_EQ(ignored.Ignore(Address("192.0.2.7"), start),
            "Ignored a message from 192.0.2.7: not allowed");
  // The interval is half open: 59 seconds after its line a sender is still quiet, and at exactly
  // 60 it is named again.
  EXPECT_EQ(ignored.Ignore(Address("192.0.2.7"), start + seconds(59)), std::nullopt);
  EXPECT_EQ(ignored.Ignore(Address("192.0.2.8"), start + seconds(59)),
            "Ignored a message from 192.0.2.8: not allowed");
  EXPECT_EQ(ignored.Ignore(Address("192.0.2.7"), start + seconds(60)),
            "Ignored a message from 192.0.2.7: not allowed");
  EXPECT_EQ(ignored.Size(), 2u);
}

// A flood of forged sender addresses: the table stays at its capacity, the first kCapacity
// senders are named, the rest counted in one line a minute.
TEST(IgnoredSendersTest, ForgedSendersDoNotGrowTheTable) {
  TIgnoredSenders ignored;
  const Clock::time_point start{};
  std::vector<std::string> lines;
  constexpr uint32_t kForged = 10'000;
  for (uint32_t i = 0; i < kForged; ++i) {
    const in_addr sender{htonl(0x0A000000u + i)};  // 10.0.0.0 upwards
    const auto at = start + std::chrono::milliseconds(i);  // ten seconds in all
    if (auto line = ignored.Ignore(sender, at)) lines.push_back(*line);
    ASSERT_LE(ignored.Size(), TIgnoredSenders::kCapacity);
  }
  // The first 256 senders get a line each and the 257th brings the first summary. The remaining
  // 9743 are only counted, since the whole run lasts less than a minute.
  ASSERT_EQ(lines.size(), TIgnoredSenders::kCapacity + 1);
  EXPECT_EQ(lines[0], "Ignored a message from 10.0.0.0: not allowed");
  // The summary goes out with the first event beyond the table, so its count is 1 and not the size
  // of the flood.
  EXPECT_EQ(lines.back(), "Ignored 1 message from other senders: not allowed");

  // A minute after the summary: the count of the minute in one line, the table made over.
  const auto later = start + seconds(71);
  // The last entry was made at 255 ms, so at 71 seconds all 256 are over a minute old and are
  // dropped before the newcomer is added.
  EXPECT_EQ(ignored.Ignore(Address("10.200.0.1"), later),
            "Ignored a message from 10.200.0.1: not allowed")
      << "the senders of a minute ago are forgotten to make room";
  EXPECT_LE(ignored.Size(), TIgnoredSenders::kCapacity);
  // A fresh table filled at a single instant, so that all its entries run out together at start +
  // 60.
  TIgnoredSenders full;
  for (uint32_t i = 0; i < TIgnoredSenders::kCapacity; ++i) {
    full.Ignore(in_addr{htonl(0x0A000000u + i)}, start);
  }
  EXPECT_EQ(full.Ignore(Address("10.9.9.9"), start + seconds(1)),
            "Ignored 1 message from other senders: not allowed");
  EXPECT_EQ(full.Ignore(Address("10.9.9.10"), start + seconds(2)), std::nullopt);
  EXPECT_EQ(full.Ignore(Address("10.9.9.11"), start + seconds(30)), std::nullopt);
  EXPECT_EQ(full.Ignore(Address("10.9.9.12"), start + seconds(59)), std::nullopt)
      << "the table is still full of senders named less than a minute ago";
  // This sender is found in the table and returns before the count, so unlike the three newcomers
  // above it adds nothing to the next summary.
  EXPECT_EQ(full.Ignore(Address("10.0.0.1"), start + seconds(59)), std::nullopt)
      << "a sender in the table is not named again within its minute";
  // At start + 60 the first senders' minute is over: the newcomer takes a place.
  EXPECT_EQ(full.Ignore(Address("10.9.9.13"), start + seconds(60)),
            "Ignored a message from 10.9.9.13: not allowed");
  EXPECT_LE(full.Size(), TIgnoredSenders::kCapacity);
}

// Follows the count from one summary to the next while the table stays full. Only events of
// senders beyond the table count; the 256 that `fill` sends do not.
TEST(IgnoredSendersTest, TheSummaryCountsTheMessagesOfItsMinute) {
  TIgnoredSenders ignored;
  const Clock::time_point start{};
  // Names the same 256 addresses on each call: the first call fills the table, and a later one
  // renews the entries if their minute is over.
  const auto fill = [&](Clock::time_point at) {
    for (uint32_t i = 0; i < TIgnoredSenders::kCapacity; ++i) {
      ignored.Ignore(in_addr{htonl(0x0A000000u + i)}, at);
    }
  };
  fill(start);
  // Sends the first summary and sets the count back to zero; the next may come at start + 61.
  EXPECT_EQ(ignored.Ignore(Address("10.9.0.1"), start + seconds(1)),
            "Ignored 1 message from other senders: not allowed");
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(ignored.Ignore(Address("10.9.0.2"), start + seconds(2 + i)), std::nullopt);
  }
  fill(start + seconds(60));  // the table's senders go on sending and are named again
  EXPECT_EQ(ignored.Ignore(Address("10.9.0.3"), start + seconds(60)), std::nullopt)
      << "a summary a minute at most";
  EXPECT_EQ(ignored.Ignore(Address("10.9.0.4"), start + seconds(61)),
            "Ignored 9 messages from other senders: not allowed");
  EXPECT_EQ(ignored.Size(), TIgnoredSenders::kCapacity);
}

}  // namespace
}  // namespace tonebridge
