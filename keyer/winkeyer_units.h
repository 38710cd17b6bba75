// The text's units on a WinKeyer: how the characters of a Tonebridge text and of a cwdaemon
// text, and cwdaemon's keyer settings, become WinKeyer host-protocol bytes. One table holds the
// prosigns the keyer sends as merged letter pairs (1B x y) and the character that stands for
// each in either text. Pure functions; the backend queues or writes what they give
// (TWinKeyerBackend::SendText, SendUnits, SendCommand).
//
// A Tonebridge text: characters as themselves (upper-cased), but ( ) . / : ; < = > ? @ as the
// merged letters KN KK ZM DN KN AA AR BT SK UD AC; its '+' and '-' are speed steps of its own
// (see TWinKeyerBackend::SendText).
//
// A cwdaemon text: letters (upper-cased), digits, space and . , ? / ' " : ; @ ) as themselves;
// cwdaemon's prosign characters * = < ( ! & > as the merged letters AR BT SK KN SN AS BK; '~' as
// the keyer's short space '|'; '+' and '-' as buffered speed steps of 2 WPM (1C n) that last
// for this text only: a text with steps ends with 1E, back to the host speed.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "keyer/winkeyer_commands.h"

namespace tonebridge {

// One unit of queued text, never split on the wire: a keyed character (one byte, or 1B x y),
// or a buffered command (1C n, 1E, 18 n, 19 n).
struct TWinKeyerUnit {
  std::vector<uint8_t> bytes;
  bool character = false;  // counts as a keyed character
  bool operator==(const TWinKeyerUnit&) const = default;
};

// One character `c` of a Tonebridge text, already upper-cased: its unit (its merged letters, or
// the character itself); for a speed step '+' or '-' a buffered speed 1C n, and the speed it
// sets for good, kSpeedStep up or down from `speed` (16-bit arithmetic wraps).
struct TTonebridgeUnit {
  TWinKeyerUnit unit;
  std::optional<uint16_t> speed;
};
TTonebridgeUnit TonebridgeTextUnit(char c, uint16_t speed);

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

// cwdaemon's weighting -50..50 as a WinKeyer weight: 50 + 0.8 n, rounded (10..90).
uint8_t WinKeyerWeight(int cwdaemon_weight);

}  // namespace tonebridge
