// The command interpreter: one cwdaemon-style message (the bytes of one datagram) in, calls
// into the keyer and debug-log lines out, in message order. Text is handed over one character
// per call up to the first byte outside the keyable set; ESC '2' sets the speed from the next
// two bytes at most; ESC '4' aborts; any other ESC message is ignored. Keeps nothing between
// messages, needs no socket and no window.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tonebridge {

// Appends one whole line to the debug log.
using LogSink = std::function<void(const std::string& line)>;

// What the interpreter drives: the command server's keyer (server/server_keyer.h) in the
// program, a recorder in tests.
class TKeyerCommands {
 public:
  virtual ~TKeyerCommands() = default;
  virtual void SetSpeed(uint16_t speed) = 0;
  virtual void StopSending() = 0;
  virtual void SendText(const std::string& text) = 0;
};

// The log line for text that never reached the keyer: "Not keyed: 12 characters".
std::string NotKeyedLine(size_t characters);

// Interprets one message. An empty message does nothing.
void InterpretMessage(std::string_view message, TKeyerCommands& keyer, const LogSink& log);

// True for the 81 bytes a text message may carry to the keyer.
bool IsKeyable(uint8_t byte);

// The speed of ESC '2' messages: at most two bytes, a NUL ends them; 30 when they do not
// convert.
int32_t SpeedFromText(std::string_view speed_text);

}  // namespace tonebridge
