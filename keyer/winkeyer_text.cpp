// Text to the WinKeyer: characters as themselves, '+' and '-' as buffered speed steps, and the
// punctuation that the keyer sends as prosigns as merged letter pairs.
#include <array>
#include <string>

#include "keyer/keyed_text.h"
#include "keyer/winkeyer_backend.h"

namespace tonebridge {
namespace {

constexpr uint8_t kMergeLetters = 0x1B;
constexpr uint8_t kBufferedSpeed = 0x1C;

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
  sending_text_ = true;
  const std::string upper = UpperAscii(text);
  const size_t length = upper.size();
  for (size_t i = 0; i < length; ++i) {
    const char c = upper[i];
    const bool step = c == '+' || c == '-';
    const MergedPair* pair = step ? nullptr : FindMergedPair(c);
    const size_t size = step ? 2 : pair != nullptr ? 3 : 1;
    if (!open_ || waiting_.size() + size > kMaxWaiting) {
      // The line is gone, or more text waits than the keyer will take for minutes: this
      // character is refused, and counted, rather than dropped without a word.
      if (!step) ++not_keyed_;
      continue;
    }
    const auto byte = [](char b) { return static_cast<uint8_t>(b); };
    if (step) {
      // A lasting change, queued with the text; 16-bit arithmetic wraps.
      speed = static_cast<uint16_t>(c == '+' ? speed + kSpeedStep : speed - kSpeedStep);
      Enqueue({{kBufferedSpeed, true, false}, {static_cast<uint8_t>(speed & 0xFF), false, false}});
      Pump();
      continue;
    }
    if (pair != nullptr) {
      Enqueue({{kMergeLetters, true, true},
               {byte(pair->first), false, false},
               {byte(pair->second), false, false}});
    } else {
      Enqueue({{byte(c), true, true}});
    }
    Pump();  // the keyer first: the trace line can wait
    trace_("Sending text: ", upper);
  }
  sending_text_ = false;
}

}  // namespace tonebridge
