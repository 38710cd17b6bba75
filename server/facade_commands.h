// The interpreter's calls handed to the keyer facade as they come: what the program's command
// server drives, where the tests put a recorder.
#pragma once

#include <cstdint>
#include <string>

#include "server/interpreter.h"

namespace tonebridge {

class TCWKeying;

// Forwards to a TCWKeying.
class TFacadeCommands final : public TKeyerCommands {
 public:
  explicit TFacadeCommands(TCWKeying& keyer) : keyer_(keyer) {}
  void SetSpeed(uint16_t speed) override;
  void StopSending() override;
  void SendText(const std::string& text) override;

 private:
  TCWKeying& keyer_;
};

}  // namespace tonebridge
