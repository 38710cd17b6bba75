// The WinKeyer host commands that set the keyer's own settings, as bytes. One place builds them:
// the settings file's [Keyer] section and the cwdaemon dialect's requests send the same bytes
// for the same setting. Pure functions.
#pragma once

#include <cstdint>
#include <vector>

namespace tonebridge {

// One WinKeyer host command with its parameter bytes.
using TWinKeyerCommand = std::vector<uint8_t>;

namespace winkeyer_command {
inline constexpr uint8_t kSidetone = 0x01;       // 01 n: 4000/n Hz
inline constexpr uint8_t kWeight = 0x03;         // 03 n: 10..90, 50 normal
inline constexpr uint8_t kPttLeadTail = 0x04;    // 04 lead tail, 10 ms units
inline constexpr uint8_t kPinConfig = 0x09;      // 09 p
inline constexpr uint8_t kKeyImmediate = 0x0B;   // 0B 01 key down, 0B 00 key up
inline constexpr uint8_t kFarnsworth = 0x0D;     // 0D n: n WPM, 0 off
inline constexpr uint8_t kModeRegister = 0x0E;   // 0E m
inline constexpr uint8_t kBufferedPtt = 0x18;    // 18 01 PTT on, 18 00 off, in turn with text
inline constexpr uint8_t kKeyDownFor = 0x19;     // 19 n: key down for n seconds, in turn with text
inline constexpr uint8_t kBufferedSpeed = 0x1C;  // 1C n: n WPM, in turn with text
inline constexpr uint8_t kCancelSpeed = 0x1E;    // back to the host speed, in turn with text
}  // namespace winkeyer_command

// The pin configuration, written whole: bit 0 PTT output, bit 1 sidetone, bits 3-2 key outputs
// (1, 2 or 3 for both), bits 5-4 hang time (0..3). The defaults are the keyer's own.
struct TWinKeyerPins {
  bool ptt = true;
  bool sidetone = true;
  uint8_t key_output = 1;
  uint8_t hang = 0;
  bool operator==(const TWinKeyerPins&) const = default;
};

// 09 p.
TWinKeyerCommand PinConfigurationCommand(const TWinKeyerPins& pins);

// 01 n with the divider n (1..10) whose 4000/n Hz lies nearest to `hz` (a tie takes the higher
// tone; below 400 Hz that is n = 10).
TWinKeyerCommand SidetoneCommand(int hz);

// 03 w, the weight held within 10..90.
TWinKeyerCommand WeightCommand(int weight);

// 04 lead tail for lead and tail in milliseconds, held within 0..2550 and rounded to 10 ms.
TWinKeyerCommand PttLeadTailCommand(int lead_ms, int tail_ms);

}  // namespace tonebridge
