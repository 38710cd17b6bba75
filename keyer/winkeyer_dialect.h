// The cwdaemon dialect on a WinKeyer: how cwdaemon's text characters and its keyer settings
// become WinKeyer host-protocol bytes. Pure functions; the backend queues or writes what they
// give (TWinKeyerBackend::SendUnits, SendCommand).
//
// Text: letters (upper-cased), digits, space and . , ? / ' " : ; @ ) as themselves; cwdaemon's
// prosign characters * = < ( ! & > as the merged letters AR BT SK KN SN AS BK (1B x y); '~' as
// the keyer's short space '|'; '+' and '-' as buffered speed steps of 2 WPM (1C n) that last
// for this text only: a text with steps ends with 1E, back to the host speed.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace tonebridge {

// One unit of queued text, never split on the wire: a keyed character (one byte, or 1B x y),
// or a buffered command (1C n, 1E, 18 n).
struct TWinKeyerUnit {
  std::vector<uint8_t> bytes;
  bool character = false;  // counts as a keyed character
  bool operator==(const TWinKeyerUnit&) const = default;
};

// What one '+' or '-' of the cwdaemon dialect changes, in WPM, and the bounds of the steps.
inline constexpr int kCwdaemonSpeedStep = 2;
inline constexpr int kCwdaemonMinSpeed = 5;  // the WinKeyer's lowest; cwdaemon goes down to 4
inline constexpr int kCwdaemonMaxSpeed = 60;

// True for the bytes the cwdaemon dialect keys or acts on in a text: the characters above,
// lower-case letters, '+', '-' and '~'.
bool IsCwdaemonTextByte(uint8_t byte);

// The units of `text`, which holds only bytes for which IsCwdaemonTextByte is true (others are
// skipped); the steps start from `speed`.
std::vector<TWinKeyerUnit> CwdaemonTextUnits(std::string_view text, uint16_t speed);

// WinKeyer host commands for the keyer's own settings. Each is written as one command.
namespace winkeyer_command {
inline constexpr uint8_t kSidetone = 0x01;       // 01 n: 4000/n Hz
inline constexpr uint8_t kWeight = 0x03;         // 03 n: 10..90, 50 normal
inline constexpr uint8_t kPttLeadTail = 0x04;    // 04 lead tail, 10 ms units
inline constexpr uint8_t kPinConfig = 0x09;      // 09 p
inline constexpr uint8_t kKeyImmediate = 0x0B;   // 0B 01 key down, 0B 00 key up
inline constexpr uint8_t kBufferedPtt = 0x18;    // 18 01 PTT on, 18 00 off, in turn with text
inline constexpr uint8_t kKeyDownFor = 0x19;     // 19 n: key down for n seconds, in turn with text
inline constexpr uint8_t kBufferedSpeed = 0x1C;  // 1C n: n WPM, in turn with text
inline constexpr uint8_t kCancelSpeed = 0x1E;    // back to the host speed, in turn with text
}  // namespace winkeyer_command

// The sidetone divider n (1..10) whose 4000/n Hz is nearest to `hz` (1..4000; a tie goes to
// the higher tone).
uint8_t SidetoneDivider(int hz);

// cwdaemon's weighting -50..50 as a WinKeyer weight: 50 + 0.8 n, rounded (10..90).
uint8_t WinKeyerWeight(int cwdaemon_weight);

// The pin configuration, written whole: bit 0 PTT output, bit 1 sidetone, bits 3-2 key outputs
// (1, 2 or 3 for both), bits 5-4 hang time (0..3).
struct TWinKeyerPins {
  bool ptt = true;
  bool sidetone = true;
  uint8_t key_output = 1;
  uint8_t hang = 0;
};
uint8_t PinConfiguration(const TWinKeyerPins& pins);

// 04 lead tail for lead and tail in milliseconds (0..2550), rounded to 10 ms.
std::vector<uint8_t> PttLeadTailCommand(int lead_ms, int tail_ms);

}  // namespace tonebridge
