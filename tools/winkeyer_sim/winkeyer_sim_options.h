// What a simulated WinKeyer is to be: its answers, the firmware behaviours beyond the manual's
// ideal keyer, the realistic keyer's buffer, speed and line, and the callbacks through which it
// tells what it does. Each is off (the ideal keyer) by default.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "keyer/byte_time.h"
#include "tools/winkeyer_sim/winkeyer_decoder.h"
#include "tools/winkeyer_sim/winkeyer_model.h"

namespace tonebridge {

// One byte on a 1200 baud line with 8N2 framing: 11 bits.
inline constexpr std::chrono::nanoseconds kWinKeyerByteTime = kLineByteTime;

struct WinKeyerSimOptions {
  std::optional<uint8_t> version = 23;     // answer to host open; none: no answer
  bool silent = false;                     // answer nothing at all, send nothing at all
  std::vector<uint8_t> status_after_echo;  // sent in the same write right after each echo answer
  std::optional<uint8_t> pot = 0;          // pot reading 0-63 for the pot query; none: no answer
  // Called on the simulator's thread for every command the host completes.
  std::function<void(const WinKeyerEvent&)> on_event;

  // Firmware behaviours beyond the manual's ideal keyer, each off by default:
  // the host close 00 03 restores the stored settings but leaves the keyer in host mode (as a
  // keyer whose host crashed stays): the next 0D 0D 0D are Farnsworth commands there;
  bool stays_in_host_mode = false;
  // (realistic) an XOFF that 0A found stays reported until a command leaves the buffer with the
  // fill at or below the mark: status C1, to status requests too;
  bool sticky_xoff = false;
  // (realistic) a buffered speed 1C n lasts until 0A, 1E or the host close; 02 n meanwhile
  // only sets the speed that 1E returns to;
  bool sticky_buffered_speed = false;
  // (realistic) the host close and the host open leave the buffer and the keying alone: the
  // text of a host that went away is keyed on into the next host's session;
  bool buffer_outlives_host = false;
  // after the host close the keyer reads nothing from its line for this long (it restores its
  // settings): what the host sends meanwhile waits on the line, and is answered late;
  std::chrono::milliseconds host_close_pause{0};
  // (realistic) what a turn of the speed knob does while the host holds the keyer;
  WinKeyerKnob knob = WinKeyerKnob::kReportOnly;
  // the keyer has stopped answering (SetUnresponsive()): it still reads its line, and
  // discards what it reads; it sends nothing and keys nothing.
  bool unresponsive = false;

  // A symbolic link to the slave, made at start (atomically, replacing an old link), removed by
  // Unplug() and the destructor, made again by Plug(). Empty: no link.
  std::string link_path;

  // The realistic keyer; everything below does nothing while `realistic` is false.
  bool realistic = false;
  size_t buffer_size = 128;  // input buffer in bytes (WK2: 128); XOFF above two thirds
  double time_scale = 1.0;   // multiplies Morse times and buffered waits (0.02: 50 times faster)
  int wpm = 20;              // speed until the host sets one
  bool echo = false;         // send each character to the host as it is keyed
  // The serial echo (echo, or the mode register's bit 2) goes when a character starts, as one
  // firmware does, not once it has been keyed.
  bool echo_at_start = false;
  // Time one byte takes on the line; 0: bytes are taken off at once. Not scaled by
  // `time_scale`. None: kWinKeyerByteTime when realistic, 0 otherwise.
  std::optional<std::chrono::nanoseconds> line_byte_time;
  // Called on the simulator's thread: a character was keyed; a buffered command of `bytes`
  // bytes was lost to a full buffer; the status changed (also while the host is closed).
  std::function<void(const WinKeyerKeyed&)> on_keyed;
  std::function<void(size_t bytes)> on_lost;
  std::function<void(uint8_t status)> on_status;
  // ... the key output went down or came up, at the keyer's own time (a tune 19 n, the
  // immediate key 0B n).
  std::function<void(const WinKeyerKeyChange&)> on_key;
};

// The realistic keyer's part of `options`.
WinKeyerModelOptions ModelOptionsOf(const WinKeyerSimOptions& options);

}  // namespace tonebridge
