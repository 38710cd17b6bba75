// The cwdaemon dialect's text and settings as WinKeyer bytes, and the backend's two ways in for
// them: units queued in turn with other text, and immediate commands.
#include "keyer/winkeyer_dialect.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>

#include "keyer/uCWKeying.h"
#include "keyer/winkeyer_backend.h"

namespace tonebridge {
namespace {

constexpr uint8_t kMergeLetters = 0x1B;
constexpr uint8_t kShortSpace = '|';

struct TProsign {
  char character;
  char first;
  char second;
};

// cwdaemon's prosign characters, keyed as two letters run together.
constexpr std::array<TProsign, 7> kProsigns = {{
    {'*', 'A', 'R'},
    {'=', 'B', 'T'},
    {'<', 'S', 'K'},
    {'(', 'K', 'N'},
    {'!', 'S', 'N'},
    {'&', 'A', 'S'},
    {'>', 'B', 'K'},
}};

const TProsign* FindProsign(char c) {
  for (const TProsign& prosign : kProsigns) {
    if (prosign.character == c) return &prosign;
  }
  return nullptr;
}

// Characters the WinKeyer keys as they are.
bool IsPlain(uint8_t byte) {
  if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
      (byte >= '0' && byte <= '9')) {
    return true;
  }
  constexpr std::string_view kPunctuation = " .,?/'\":;@)";
  return kPunctuation.find(static_cast<char>(byte)) != std::string_view::npos;
}

uint8_t Upper(uint8_t byte) {
  return byte >= 'a' && byte <= 'z' ? static_cast<uint8_t>(byte - 'a' + 'A') : byte;
}

}  // namespace

bool IsCwdaemonTextByte(uint8_t byte) {
  return IsPlain(byte) || FindProsign(static_cast<char>(byte)) != nullptr || byte == '+' ||
         byte == '-' || byte == '~';
}

std::vector<TWinKeyerUnit> CwdaemonTextUnits(std::string_view text, uint16_t speed) {
  std::vector<TWinKeyerUnit> units;
  int stepped = speed;
  bool stepped_any = false;
  for (const char c : text) {
    const auto byte = static_cast<uint8_t>(c);
    if (c == '+' || c == '-') {
      stepped += c == '+' ? kCwdaemonSpeedStep : -kCwdaemonSpeedStep;
      stepped = std::clamp(stepped, kCwdaemonMinSpeed, kCwdaemonMaxSpeed);
      units.push_back({{winkeyer_command::kBufferedSpeed, static_cast<uint8_t>(stepped)}, false});
      stepped_any = true;
    } else if (c == '~') {
      units.push_back({{kShortSpace}, false});
    } else if (const TProsign* prosign = FindProsign(c)) {
      units.push_back({{kMergeLetters, static_cast<uint8_t>(prosign->first),
                        static_cast<uint8_t>(prosign->second)},
                       true});
    } else if (IsPlain(byte)) {
      units.push_back({{Upper(byte)}, true});
    }
  }
  if (stepped_any) units.push_back({{winkeyer_command::kCancelSpeed}, false});
  return units;
}

uint8_t WinKeyerWeight(int cwdaemon_weight) {
  const int weight = std::clamp(cwdaemon_weight, -50, 50);
  return static_cast<uint8_t>(std::lround(50.0 + 0.8 * weight));
}

void TWinKeyerBackend::SendUnits(const std::vector<TWinKeyerUnit>& units) {
  sending_text_ = true;
  for (const TWinKeyerUnit& unit : units) {
    if (unit.bytes.empty()) continue;
    if (!open_ || waiting_.size() + unit.bytes.size() > kMaxWaiting) {
      if (unit.character) ++not_keyed_;
      continue;
    }
    for (size_t i = 0; i < unit.bytes.size(); ++i) {
      // Letters go as one-byte strings, as in the other text; command bytes as bytes.
      const bool letter = unit.character && (unit.bytes.size() == 1 || i > 0);
      waiting_.push_back({unit.bytes[i], letter, i == 0, i == 0 && unit.character});
    }
  }
  Pump();
  sending_text_ = false;
}

void TWinKeyerBackend::SendCommand(const std::vector<uint8_t>& bytes) {
  if (!open_ || !FinishUnit()) return;
  for (const uint8_t byte : bytes) {
    if (!Write(byte)) return;
  }
}

void TWinKeyerBackend::Tune(uint8_t seconds) {
  if (!open_) return;
  SendUnits({{{winkeyer_command::kKeyDownFor, seconds}, false}});
  tuned_ = true;
}

void TWinKeyerBackend::KeyUp() {
  // The mark stays: a tune still behind text in the keyer keys in its turn, and a later abort
  // or close lets it up too.
  if (!open_ || !tuned_ || !FinishUnit()) return;
  Write(winkeyer_command::kKeyImmediate) && Write(0x00);
}

void TCWKeying::SendCwdaemonText(const std::string& text) {
  const std::vector<TWinKeyerUnit> units = CwdaemonTextUnits(text, Speed);
  if (Active && KeyType == ktWinKeyer) {
    winkeyer_.SendUnits(units);
  } else if (lost_) {
    not_keyed_ += static_cast<size_t>(std::count_if(
        units.begin(), units.end(), [](const TWinKeyerUnit& unit) { return unit.character; }));
  }
}

void TCWKeying::QueueKeyerCommand(const std::vector<uint8_t>& bytes) {
  if (Active && KeyType == ktWinKeyer) winkeyer_.SendUnits({{bytes, false}});
}

void TCWKeying::SendKeyerCommand(const std::vector<uint8_t>& bytes) {
  if (Active && KeyType == ktWinKeyer) winkeyer_.SendCommand(bytes);
}

void TCWKeying::Tune(uint8_t seconds) {
  if (Active && KeyType == ktWinKeyer) winkeyer_.Tune(seconds);
}

void TCWKeying::KeyUp() {
  if (Active && KeyType == ktWinKeyer) winkeyer_.KeyUp();
}

}  // namespace tonebridge
