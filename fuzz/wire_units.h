// The units a text becomes on a WinKeyer's serial line, as the host protocol has them, and the
// hex form in which the wire rules show bytes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "keyer/byte_time.h"
#include "tests/keyer/recording_serial_line.h"

namespace tonebridge::fuzz {

using test_support::Bytes;

inline constexpr std::chrono::microseconds kByteTime = kLineByteTime;
inline constexpr size_t kMaxWaiting = 64 * 1024;

// One unit of text on the wire.
struct TWireUnit {
  Bytes bytes;
  bool character = true;  // else a speed step
};

// The units a text becomes, in order; `speed` is the stored speed, stepped by '+' and '-'.
inline std::vector<TWireUnit> TextUnits(std::string_view text, uint16_t& speed) {
  static constexpr std::string_view kMerged = "()./:;<=>?@";
  static constexpr const char* kLetters[] = {"KN", "KK", "ZM", "DN", "KN", "AA",
                                             "AR", "BT", "SK", "UD", "AC"};
  std::vector<TWireUnit> units;
  for (const char c : text) {
    if (c == '+' || c == '-') {
      speed = static_cast<uint16_t>(c == '+' ? speed + 5 : speed - 5);
      units.push_back({{0x1C, static_cast<uint8_t>(speed & 0xFF)}, false});
    } else if (const size_t at = kMerged.find(c); c != '\0' && at != std::string_view::npos) {
      units.push_back(
          {{0x1B, static_cast<uint8_t>(kLetters[at][0]), static_cast<uint8_t>(kLetters[at][1])}});
    } else {
      units.push_back({{static_cast<uint8_t>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c)}});
    }
  }
  return units;
}

inline std::string HexBytes(const Bytes& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (const uint8_t b : bytes) {
    text += ' ';
    text += kDigits[b >> 4];
    text += kDigits[b & 0x0F];
  }
  return text;
}

// "got 41, the rules want 42".
inline std::string Expected(uint8_t got, uint8_t want) {
  return HexBytes({got}) + ", the rules want" + HexBytes({want});
}

}  // namespace tonebridge::fuzz
