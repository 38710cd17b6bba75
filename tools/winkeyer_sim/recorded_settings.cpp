/*
 * Applies decoded commands to a record of a keyer's settings and formats that record as one line.
 * Events with a kind of their own are handled in a first switch; plain commands go on to a second
 * one that looks at their first byte. Whatever matches neither leaves the record as it was.
 */
#include "tools/winkeyer_sim/recorded_settings.h"

#include <cstdio>

namespace tonebridge {

std::string WinKeyerSettings::Describe() const {
  char line[256];
  const std::string buffered = buffered_speed ? std::to_string(*buffered_speed) : "none";
  const std::string farnsworth_text = farnsworth == 0 ? "off" : std::to_string(farnsworth);
  // Lead and tail are held in 10 ms units, so a stored 5 prints as 50 ms.
  std::snprintf(line, sizeof line,
                "speed %d, buffered speed %s, Farnsworth %s, PTT lead %d ms, PTT tail %d ms, "
                "pot %d+%d, mode %02X, pins %02X, weight %d, sidetone %02X, key %s",
                speed, buffered.c_str(), farnsworth_text.c_str(), ptt_lead * 10, ptt_tail * 10,
                pot_min, pot_range, mode, pins, weight, sidetone, key_down ? "down" : "up");
  return line;
}

void ApplyWinKeyerCommand(WinKeyerSettings& settings, const WinKeyerEvent& event,
                          const WinKeyerSettings& stored) {
  using K = WinKeyerEventKind;
  // Byte 0 is the command and its operands start at index 1, so an event must arrive with all the
  // operands that its case reads.
  const std::vector<uint8_t>& b = event.bytes;
  switch (event.kind) {
    case K::kHostClose:
      settings = stored;
      return;
    case K::kSpeed:
      // A buffered speed already recorded stays beside the new speed.
      settings.speed = event.value;
      return;
    case K::kBufferedSpeed:
      settings.buffered_speed = event.value;
      return;
    case K::kClearBuffer:
      settings.buffered_speed.reset();
      return;
    case K::kPotSetup:
      settings.pot_min = b[1];
      settings.pot_range = b[2];
      return;
    case K::kCommand:
      break;
    default:
      return;
  }
  switch (b[0]) {
    case 0x01:
      settings.sidetone = b[1];
      break;
    case 0x03:
      settings.weight = b[1];
      break;
    case 0x04:
      settings.ptt_lead = b[1];
      settings.ptt_tail = b[2];
      break;
    case 0x09:
      settings.pins = b[1];
      break;
    case 0x0B:
      settings.key_down = b[1] != 0;
      break;
    case 0x0D:
      settings.farnsworth = b[1];
      break;
    case 0x0E:
      settings.mode = b[1];
      break;
    case 0x1E:
      settings.buffered_speed.reset();
      break;
    default:
      break;
  }
}

}  // namespace tonebridge
