// Turns the bytes a host sends to a WinKeyer into readable events: text, merged prosigns,
// speed changes, clear buffer, host open and close, and the rest of the host command set.
// It follows the keyer's own parsing: a command waits for all its parameter bytes, and
// before host open only the admin commands (0x00 ...) count; any other byte is ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tonebridge {

enum class WinKeyerEventKind {
  kText,           // printable characters 0x20-0x7F to be keyed; `text` holds them
  kMerged,         // 0x1B a b: two letters keyed as one character; `text` holds both
  kSpeed,          // 0x02 n: set speed; `value` is n
  kBufferedSpeed,  // 0x1C n: speed change from this point of the text on; `value` is n
  kClearBuffer,    // 0x0A
  kBackspace,      // 0x08
  kPotSetup,       // 0x05 min range x (the keyer waits for all three parameter bytes)
  kPotQuery,       // 0x07
  kStatusRequest,  // 0x15
  kHostOpen,       // 0x00 0x02
  kHostClose,      // 0x00 0x03
  kEcho,           // 0x00 0x04 x; `value` is x
  kAdmin,          // any other admin command 0x00 ...
  kCommand,        // any other host command 0x01-0x1F with its parameters
  kByte,           // a byte 0x80-0xFF in host mode, which the keyer does not key
  kIgnored,        // a non-admin byte before host open
  kIncomplete,     // a command whose parameter bytes have not all arrived (DecodeWinKeyer)
};

struct WinKeyerEvent {
  WinKeyerEventKind kind = WinKeyerEventKind::kByte;
  std::vector<uint8_t> bytes;  // the whole command as received
  std::string text;            // kText, kMerged
  int value = 0;               // kSpeed, kBufferedSpeed, kEcho

  // One readable line: "text: CQ", "merged: AR", "speed: 25", "buffered speed: 30",
  // "clear buffer", "backspace", "pot set-up: 05 3C 00", "host open", "echo: 20", ...
  std::string Describe() const;
  bool operator==(const WinKeyerEvent&) const = default;
};

// Incremental decoder, one byte at a time, for a reader that sees the stream as it arrives.
class WinKeyerDecoder {
 public:
  // With `stays_in_host_mode`, the host close 00 03 leaves the keyer in host mode, as a
  // firmware does whose host went away: what follows is still read as host commands.
  explicit WinKeyerDecoder(bool stays_in_host_mode = false)
      : stays_in_host_mode_(stays_in_host_mode) {}

  // Gives the event that `byte` completes, if any. Text comes one character per event.
  std::optional<WinKeyerEvent> Feed(uint8_t byte);

  bool HostMode() const { return host_mode_; }
  // The bytes of a command still waiting for parameters.
  const std::vector<uint8_t>& Pending() const { return pending_; }

 private:
  WinKeyerEvent Complete();

  bool stays_in_host_mode_ = false;
  bool host_mode_ = false;
  std::vector<uint8_t> pending_;
  size_t needed_ = 0;  // total length of the pending command, once known
};

// Decodes a whole stream from a keyer that has just powered up (host closed). Consecutive
// text characters are joined into one event; an unfinished command ends as kIncomplete.
std::vector<WinKeyerEvent> DecodeWinKeyer(const std::vector<uint8_t>& bytes);

// DecodeWinKeyer, one Describe() line per event.
std::vector<std::string> DescribeWinKeyer(const std::vector<uint8_t>& bytes);

// "00 04 14": bytes as upper-case hex pairs separated by spaces.
std::string HexBytes(const std::vector<uint8_t>& bytes);

}  // namespace tonebridge
