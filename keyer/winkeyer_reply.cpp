/*
 * Sorts a byte by its top two bits: both set is a status, 10 a pot reading, the rest an echo;
 * fields foreign to the kind keep their defaults.
 */
#include "keyer/winkeyer_reply.h"

namespace tonebridge {

TKeyerByte DecodeKeyerByte(uint8_t byte) {
  TKeyerByte decoded;
  if ((byte & 0xC0) == 0xC0) {
    decoded.kind = TKeyerByte::Kind::kStatus;
    decoded.xoff = (byte & 0x01) != 0;
    decoded.break_in = (byte & 0x02) != 0;
    decoded.busy = (byte & 0x04) != 0;
    decoded.waiting = (byte & 0x10) != 0;
    return decoded;
  }
  if ((byte & 0xC0) == 0x80) {
    decoded.kind = TKeyerByte::Kind::kPot;
    decoded.value = static_cast<uint8_t>(byte & 0x3F);
    return decoded;
  }
  decoded.kind = TKeyerByte::Kind::kEcho;
  decoded.value = byte;
  return decoded;
}

}  // namespace tonebridge
