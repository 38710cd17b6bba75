// The WinKeyer's own settings (paddle mode, pin configuration, sidetone, weight, PTT lead and
// tail, Farnsworth) as the settings file gives them: texts in, the host commands that set them
// and the log lines about values that cannot be used out. Pure: no file, no line, no clock.
//
// Every key is optional and an absent key sends nothing. Two commands write a whole register:
// 0E (mode, swap_paddles, autospace, contest_spacing, on_air_log, paddle_echo) and 09 (ptt,
// sidetone, key_output, hang) go out when at least one of their keys is usable, and then every
// bit comes from its key or from its default; the echoes stay off unless on_air_log (serial
// echo) or paddle_echo ask for them, and the paddle watchdog stays on. The keyer's hands (knob,
// on_air_log, paddle_echo) are also given as such, for the backend to act on. A value
// that does not parse or is out of range gives one log line naming the key, the value and what
// the key takes, and counts as absent. Words match without ASCII letter case; numbers take the
// strict integer conversion of the other integer settings.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "keyer/winkeyer_commands.h"
#include "keyer/winkeyer_hands.h"

namespace tonebridge {

// The keys, in the order their commands go out: 0E, 09, 01 (sidetone_hz), 03 (weight),
// 04 (ptt_lead_ms and ptt_tail_ms together), 0D (farnsworth); the knob's set-up goes last, at
// the open (see TWinKeyerBackend::SetHands).
inline constexpr std::array<std::string_view, 16> kKeyerSettingKeys = {
    "mode",       "swap_paddles", "autospace",   "contest_spacing", "ptt",         "sidetone",
    "key_output", "hang",         "sidetone_hz", "weight",          "ptt_lead_ms", "ptt_tail_ms",
    "farnsworth", "knob",         "on_air_log",  "paddle_echo"};

// The texts of the keys present, by their names as above (lower case); a key that is absent
// from the file is absent here.
using TKeyerSettingTexts = std::map<std::string, std::string, std::less<>>;

struct TKeyerSettings {
  std::vector<TWinKeyerCommand> commands;  // in sending order, one entry per command
  std::vector<std::string> log_lines;      // in key order
  // The pin configuration as 09 would write it (the keys' values, else the defaults), whether
  // or not it is among the commands; and the PTT tail (0 unless the key gives one).
  TWinKeyerPins pins{};
  int ptt_tail_ms = 0;
  TKeyerHands hands{};
  bool operator==(const TKeyerSettings&) const = default;
};

// The commands that `texts` asks for and the log lines about the values that cannot be used.
TKeyerSettings ParseKeyerSettings(const TKeyerSettingTexts& texts);

}  // namespace tonebridge
