// A keyer for the interpreter that writes down what it is asked, one line per call, in the
// order of the calls ("SetSpeed 25", "StopSending", "SendText C"). Log lines may go into the
// same list, so that their order against the calls is seen too.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/interpreter.h"

namespace tonebridge::test_support {

class TRecordingKeyerCommands final : public TKeyerCommands {
 public:
  void SetSpeed(uint16_t speed) override { events.push_back("SetSpeed " + std::to_string(speed)); }
  void StopSending() override { events.push_back("StopSending"); }
  void SendText(const std::string& text) override { events.push_back("SendText " + text); }
  std::vector<std::string> events;
};

}  // namespace tonebridge::test_support
