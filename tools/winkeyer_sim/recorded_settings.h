// The keyer's settings as its host commands leave them: what a WinKeyer holds besides its text
// buffer. The simulator records them from the commands it decodes in host mode, so that a test
// can assert the effect of a command and not only its bytes, and the program can print them.
#pragma once

#include <optional>
#include <string>

#include "tools/winkeyer_sim/winkeyer_decoder.h"

namespace tonebridge {

struct WinKeyerSettings {
  int speed = 20;                     // 02 n: WPM as sent (the stored speed until one is set)
  std::optional<int> buffered_speed;  // 1C n: until 1E, 0A or the host close
  int farnsworth = 0;                 // 0D n: WPM; 0 off
  int ptt_lead = 0;                   // 04 lead tail: lead-in in 10 ms units
  int ptt_tail = 0;                   // 04 lead tail: tail in 10 ms units
  int pot_min = 0;                    // 05 min range x
  int pot_range = 0;
  int mode = 0x00;        // 0E m: the mode register as written (00: iambic B, nothing else)
  int pins = 0x07;        // 09 p: pin configuration (07: PTT, sidetone, key output 1)
  int weight = 50;        // 03 n
  int sidetone = 0x05;    // 01 n: the code n as sent (05: 800 Hz)
  bool key_down = false;  // 0B n: key down while n is not 0

  // One line: "speed 20, buffered speed none, Farnsworth off, PTT lead 0 ms, PTT tail 0 ms,
  // pot 0+0, mode 00, pins 07, weight 50, sidetone 05, key up".
  std::string Describe() const;
  bool operator==(const WinKeyerSettings&) const = default;
};

// Records what `event`, a command the keyer took in host mode, changes in `settings`. The host
// close brings back `stored` (the keyer's stored settings; it also ends a key-down); the host
// open leaves the settings as they are; 0A and 1E end a buffered speed.
void ApplyWinKeyerCommand(WinKeyerSettings& settings, const WinKeyerEvent& event,
                          const WinKeyerSettings& stored);

}  // namespace tonebridge
