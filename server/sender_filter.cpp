/*
 * Turns address texts into values to match senders against, and decides which refused senders get
 * a log line. TAllowList::Parse reduces each list item to a network and mask in host byte order,
 * and Allows masks a sender the same way until one block matches. TIgnoredSenders::Ignore only
 * words the line: TAddressNotes::Note makes the choice, from its table of times and a count of
 * unnamed events. Both go by the `now` they are given, so successive calls need times that do not
 * run backwards.
 */
#include "server/sender_filter.h"

#include <algorithm>

#include "platform/ini_store.h"
#include "platform/ipv4_address.h"

namespace tonebridge {
namespace {

std::string_view Trimmed(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// 0 to 32, plain decimal digits.
std::optional<uint32_t> PrefixLength(std::string_view text) {
  // At most two digits keep the sum at 99 or below, so it cannot overflow before the range check.
  // "-1" passes the length test but stops at the sign.
  if (text.empty() || text.size() > 2) return std::nullopt;
  uint32_t length = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    length = length * 10 + static_cast<uint32_t>(c - '0');
  }
  if (length > 32) return std::nullopt;
  return length;
}

}  // namespace

in_addr ParseListenAddress(std::string_view text) {
  const std::optional<in_addr> address = ParseDottedIPv4(text);
  if (!address) {
    throw EAddressError("'" + std::string(text) + "' is not an IPv4 address" + CommentHint(text));
  }
  return *address;
}

std::string DottedAddress(in_addr address) {
  return DottedIPv4(address);
}

TAllowList TAllowList::Parse(std::string_view text) {
  TAllowList list;
  // Blank text has to return here: the loop would take it for one empty item and raise.
  if (Trimmed(text).empty()) return list;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    // For the last item `comma` is npos, and substr cuts the huge length at the end of the text.
    const std::string_view item = Trimmed(text.substr(start, comma - start));
    const size_t slash = item.find('/');
    const std::optional<in_addr> address = ParseDottedIPv4(item.substr(0, slash));
    const std::optional<uint32_t> length =
        slash == std::string_view::npos ? 32 : PrefixLength(item.substr(slash + 1));
    if (!address || !length) {
      throw EAddressError("'" + std::string(item) + "' is not an IPv4 address or a.b.c.d/N block" +
                          CommentHint(item));
    }
    TBlock block;
    // A /0 block is set apart because shifting a 32-bit value by 32 is undefined. For /30 the
    // shift is 2 and the mask 0xFFFFFFFC.
    block.mask = *length == 0 ? 0 : ~uint32_t{0} << (32 - *length);
    block.network = ntohl(address->s_addr) & block.mask;
    list.blocks_.push_back(block);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return list;
}

bool TAllowList::Allows(in_addr sender) const {
  if (blocks_.empty()) return true;
  const uint32_t host = ntohl(sender.s_addr);
  return std::any_of(blocks_.begin(), blocks_.end(),
                     [host](const TBlock& block) { return (host & block.mask) == block.network; });
}

TAddressNotes::TNote TAddressNotes::Note(in_addr address, Clock::time_point now, size_t& others) {
  const uint32_t key = address.s_addr;
  auto found = named_.find(key);
  if (found != named_.end() && now - found->second < kInterval) return TNote::kQuiet;
  if (found == named_.end() && named_.size() >= kCapacity) {
    // Full: make room by forgetting the addresses whose minute is over.
    std::erase_if(named_, [now](const auto& entry) { return now - entry.second >= kInterval; });
  }
  // An address already in the table is renewed in place even when the table is full; a new one
  // needs a free entry.
  if (found != named_.end() || named_.size() < kCapacity) {
    named_[key] = now;
    return TNote::kNamed;
  }
  // Counted before the interval check, so events that stay quiet still show up in the next
  // summary.
  ++others_;
  if (last_summary_ && now - *last_summary_ < kInterval) return TNote::kQuiet;
  last_summary_ = now;
  others = others_;
  others_ = 0;
  return TNote::kOthers;
}

std::optional<std::string> TIgnoredSenders::Ignore(in_addr sender, Clock::time_point now) {
  size_t count = 0;
  switch (notes_.Note(sender, now, count)) {
    case TAddressNotes::TNote::kQuiet:
      return std::nullopt;
    case TAddressNotes::TNote::kNamed:
      return "Ignored a message from " + DottedAddress(sender) + ": not allowed";
    case TAddressNotes::TNote::kOthers:
      break;
  }
  return "Ignored " + std::to_string(count) + (count == 1 ? " message" : " messages") +
         " from other senders: not allowed";
}

}  // namespace tonebridge
