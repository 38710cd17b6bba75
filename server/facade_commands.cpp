/*
 * Each call passes its argument unchanged to the keyer held by reference, which must outlive the
 * object.
 */
#include "server/facade_commands.h"

#include "keyer/uCWKeying.h"

namespace tonebridge {

void TFacadeCommands::SetSpeed(uint16_t speed) {
  keyer_.SetSpeed(speed);
}

void TFacadeCommands::StopSending() {
  keyer_.StopSending();
}

void TFacadeCommands::SendText(const std::string& text) {
  keyer_.SendText(text);
}

}  // namespace tonebridge
