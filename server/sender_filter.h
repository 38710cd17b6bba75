// Who may send commands: the listen address and the list of allowed senders (IPv4 addresses
// and CIDR blocks; an empty list lets every sender in), and the log of senders turned away.
// That log names each sender once a minute at most and keeps a bounded table of the senders it
// has named, so that forged sender addresses cannot grow it: beyond the table's capacity the
// messages are counted and summed up in one line a minute.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tonebridge {

// A value of the listen address or of the allow list that cannot be used; the message names it
// ("'10.0.0.0/33' is not an IPv4 address or a.b.c.d/N block").
class EAddressError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A dotted IPv4 literal ("127.0.0.1"); raises EAddressError for anything else (host names too).
in_addr ParseListenAddress(std::string_view text);

// The dotted form of `address`.
std::string DottedAddress(in_addr address);

class TAllowList {
 public:
  // Every sender.
  TAllowList() = default;

  // "192.0.2.7, 10.0.0.0/8": items separated by commas, spaces around them ignored; an empty or
  // blank text allows every sender. A block's host bits are ignored (192.168.1.9/24 is
  // 192.168.1.0/24). Raises EAddressError for an item that is neither an address nor a block.
  static TAllowList Parse(std::string_view text);

  bool Allows(in_addr sender) const;
  bool AllowsEveryone() const { return blocks_.empty(); }

 private:
  struct TBlock {
    uint32_t network = 0;  // host byte order, host bits cleared
    uint32_t mask = 0;
  };
  std::vector<TBlock> blocks_;
};

// Which events about an address to log: each address is named once a minute at most, and the
// table of the addresses named stays bounded, so that forged sender addresses cannot grow it:
// beyond its capacity the events are counted and summed up once a minute.
class TAddressNotes {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kCapacity = 256;
  static constexpr std::chrono::seconds kInterval{60};

  enum class TNote {
    kQuiet,   // logged already in the last minute
    kNamed,   // log a line that names the address
    kOthers,  // log a line for the `others` events of addresses beyond the table
  };

  // An event about `address` at `now`. For kOthers, `others` is set to the events counted since
  // the last such line.
  TNote Note(in_addr address, Clock::time_point now, size_t& others);

  // Addresses in the table now (never more than kCapacity).
  size_t Size() const { return named_.size(); }

 private:
  std::unordered_map<uint32_t, Clock::time_point> named_;  // address -> when it was last named
  size_t others_ = 0;                                      // events not named since the summary
  std::optional<Clock::time_point> last_summary_;
};

class TIgnoredSenders {
 public:
  using Clock = TAddressNotes::Clock;
  static constexpr size_t kCapacity = TAddressNotes::kCapacity;
  static constexpr std::chrono::seconds kInterval = TAddressNotes::kInterval;

  // A message from `sender` was turned away at `now`. Gives the line to log, if any: "Ignored a
  // message from 192.0.2.7: not allowed" for a sender not named in the last minute; when the
  // table is full of senders named in the last minute, "Ignored N messages from other senders:
  // not allowed" once a minute, N counting the messages since the last such line.
  std::optional<std::string> Ignore(in_addr sender, Clock::time_point now);

  // Senders in the table now (never more than kCapacity).
  size_t Size() const { return notes_.Size(); }

 private:
  TAddressNotes notes_;
};

}  // namespace tonebridge
