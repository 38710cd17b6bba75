/*
 * Sorts messages by their first byte: ESC selects a command, and anything else is text, passed on
 * until a byte is not keyable. Speed text goes through SpeedFromText, which turns a failed
 * conversion into a fallback speed instead of an error.
 */
#include "server/interpreter.h"

#include <optional>
#include <string>

#include "platform/strict_int.h"

namespace tonebridge {
namespace {

constexpr char kEsc = 0x1B;
constexpr int32_t kFallbackSpeed = 30;

}  // namespace

std::string NotKeyedLine(size_t characters) {
  return "Not keyed: " + std::to_string(characters) + " characters";
}

bool IsKeyable(uint8_t byte) {
  return (byte >= 0x20 && byte <= 0x21) || (byte >= 0x23 && byte <= 0x25) ||
         (byte >= 0x28 && byte <= 0x3A) || byte == 0x3D || (byte >= 0x3F && byte <= 0x5A) ||
         byte == 0x5F || (byte >= 0x61 && byte <= 0x7A) || byte == 0x7C;
}

int32_t SpeedFromText(std::string_view speed_text) {
  std::string_view text = speed_text.substr(0, 2);
  if (const size_t nul = text.find('\0'); nul != std::string_view::npos) text = text.substr(0, nul);
  // At most two bytes: whatever the strict conversion accepts of them fits in 32 bits.
  const std::optional<int64_t> value = TryStrToInt(text);
  return value ? static_cast<int32_t>(*value) : kFallbackSpeed;
}

void InterpretMessage(std::string_view message, TKeyerCommands& keyer, const LogSink& log) {
  if (message.empty()) return;
  if (message[0] == kEsc) {
    if (message.size() < 2) return;
    if (message[1] == '2') {
      // The size is at least 2 here, so substr cannot throw: for a bare ESC '2' it gives an empty
      // view, and the speed becomes 30.
      const int32_t speed = SpeedFromText(message.substr(2, 2));
      log("Setting speed to " + std::to_string(speed) + " WPM");
      keyer.SetSpeed(static_cast<uint16_t>(speed));
    } else if (message[1] == '4') {
      keyer.StopSending();
      log("Sending stopped");
    }
    return;
  }
  std::string accepted;
  for (const char byte : message) {
    if (!IsKeyable(static_cast<uint8_t>(byte))) break;
    accepted += byte;
    keyer.SendText(std::string(1, byte));
  }
  // A message that keyed exactly one space leaves no log line, while text that keyed nothing still
  // logs "Sending ...".
  if (accepted != " ") log("Sending ..." + accepted);
}

}  // namespace tonebridge
