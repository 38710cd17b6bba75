// The command interpreter, one message per input, the keyer a recorder. What it did (keyer calls
// and log lines, in one sequence) must be what a small model of the message rules, written here
// apart from it, says: the keyable prefix handed over one byte per call, the "Sending ..." line
// unless the prefix is one space, ESC '2' with the speed-text table or 30, ESC '4' aborting.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "fuzz/interpreter_model.h"
#include "server/interpreter.h"
#include "tests/server/recording_keyer_commands.h"

namespace tonebridge::fuzz {
namespace {

using Events = std::vector<std::string>;
using TRecorder = test_support::TRecordingKeyerCommands;

Events Model(std::string_view message) {
  Events events;
  if (message.empty()) return events;
  if (message[0] == '\x1b') {
    if (message.size() >= 2 && message[1] == '2') {
      const int32_t speed = ModelSpeed(message.substr(2));
      events.push_back("log Setting speed to " + std::to_string(speed) + " WPM");
      events.push_back("SetSpeed " + std::to_string(static_cast<uint32_t>(speed) & 0xFFFF));
    } else if (message.size() >= 2 && message[1] == '4') {
      events.push_back("StopSending");
      events.push_back("log Sending stopped");
    }
    return events;
  }
  std::string accepted;
  for (const char byte : message) {
    if (!ModelKeyable(byte)) break;
    accepted += byte;
    events.push_back("SendText " + std::string(1, byte));
  }
  if (accepted != " ") events.push_back("log Sending ..." + accepted);
  return events;
}

std::string Joined(const Events& events) {
  std::string text;
  for (const std::string& e : events) text += e + " | ";
  return text;
}

}  // namespace
}  // namespace tonebridge::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tonebridge::fuzz;
  const std::string_view message(reinterpret_cast<const char*>(data), size);
  TRecorder recorder;
  tonebridge::InterpretMessage(message, recorder, [&](const std::string& line) {
    recorder.events.push_back("log " + line);
  });
  const Events expected = Model(message);
  if (recorder.events != expected) {
    Mismatch("interpreter", Joined(recorder.events), Joined(expected));
  }
  // The pieces the interpreter is built from, on the same bytes.
  if (tonebridge::SpeedFromText(message) != ModelSpeed(message)) {
    Mismatch("SpeedFromText", std::to_string(tonebridge::SpeedFromText(message)),
             std::to_string(ModelSpeed(message)));
  }
  if (size > 0 && tonebridge::IsKeyable(data[0]) != ModelKeyable(message[0])) {
    Mismatch("IsKeyable", message.substr(0, 1), "");
  }
  return 0;
}
