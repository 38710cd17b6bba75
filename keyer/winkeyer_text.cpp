// Text to the WinKeyer: characters as themselves, '+' and '-' as buffered speed steps, and the
// punctuation that the keyer sends as prosigns as merged letter pairs.
#include <array>
#include <string>

#include "keyer/winkeyer_backend.h"

namespace tonebridge {
namespace {

constexpr uint8_t kMergeLetters = 0x1B;
constexpr uint8_t kBufferedSpeed = 0x1C;
constexpr uint16_t kSpeedStep = 5;

struct MergedPair {
  char character;
  char first;
  char second;
};

// Characters keyed as two letters run together.
constexpr std::array<MergedPair, 11> kMergedPairs = {{
    {'(', 'K', 'N'},
    {')', 'K', 'K'},
    {'.', 'Z', 'M'},
    {'/', 'D', 'N'},
    {':', 'K', 'N'},
    {';', 'A', 'A'},
    {'<', 'A', 'R'},
    {'=', 'B', 'T'},
    {'>', 'S', 'K'},
    {'?', 'U', 'D'},
    {'@', 'A', 'C'},
}};

const MergedPair* FindMergedPair(char c) {
  for (const MergedPair& pair : kMergedPairs) {
    if (pair.character == c) return &pair;
  }
  return nullptr;
}

}  // namespace

void TWinKeyerBackend::SendText(const std::string& text, uint16_t& speed) {
  const std::string upper = UpperAscii(text);
  const size_t length = upper.size();
  for (size_t i = 0; i < length; ++i) {
    const char c = upper[i];
    if (c == '+' || c == '-') {
      // A lasting change, queued with the text; 16-bit arithmetic wraps.
      speed = static_cast<uint16_t>(c == '+' ? speed + kSpeedStep : speed - kSpeedStep);
      Send(kBufferedSpeed);
      Send(static_cast<uint8_t>(speed & 0xFF));
      continue;
    }
    if (const MergedPair* pair = FindMergedPair(c)) {
      Send(kMergeLetters);
      line_->SendString(std::string(1, pair->first));
      line_->SendString(std::string(1, pair->second));
    } else {
      line_->SendString(std::string(1, c));
    }
    trace_("Sending text: ", upper);
  }
}

}  // namespace tonebridge
