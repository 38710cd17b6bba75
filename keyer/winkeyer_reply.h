// The bytes a WinKeyer sends of its own after the host open: status bytes (11xxxxxx), speed-pot
// reports (10xxxxxx), and, with echo on, each character as it is keyed (0xxxxxxx).
#pragma once

#include <cstdint>

namespace tonebridge {

struct TKeyerByte {
  enum class Kind { kStatus, kPot, kEcho };
  Kind kind = Kind::kEcho;
  bool xoff = false;      // status: the keyer's input buffer is more than two thirds full
  bool break_in = false;  // status: the paddles are in use; the keyer has emptied its buffer
  bool busy = false;      // status: keying
  bool waiting = false;   // status: waiting for an internal event to finish
  uint8_t value = 0;      // pot: the reading 0-63; echo: the character
};

// Tells what `byte` is. Tonebridge never turns the keyer's WK2 mode on, so bit 3 of a status
// byte is key-down, never the push-buttons' status.
TKeyerByte DecodeKeyerByte(uint8_t byte);

}  // namespace tonebridge
