/*
 * Splits the byte stream from a host into commands and puts a name to each. Feed() gathers bytes
 * in pending_ until the length held in needed_ is reached; Complete() then moves them into an
 * event, classifies it and updates host mode. Since host mode and a half-received command carry
 * over between calls, a decoder has to see its stream from the start and in order.
 * DecodeWinKeyer() runs a fresh decoder over a whole stream, and DescribeWinKeyer() turns the
 * resulting events into text lines.
 */
#include "tools/winkeyer_sim/winkeyer_decoder.h"

#include <array>
#include <cstdio>

namespace tonebridge {
namespace {

constexpr uint8_t kAdmin = 0x00;
constexpr uint8_t kPointer = 0x16;

// Parameter bytes of the host commands 0x00-0x1F (0x00 and 0x16 are decided by their second
// byte).
constexpr std::array<uint8_t, 0x20> kParamCount = {
    0, 1, 1, 1, 2, 3, 1, 0, 0, 1, 0, 1, 1, 1, 1, 15,  // 0x00-0x0F
    1, 1, 1, 0, 1, 0, 0, 1, 1, 1, 1, 2, 1, 1, 0, 0,   // 0x10-0x1F
};

// Indexed by the command byte, so the order has to follow the codes, as in kParamCount.
constexpr std::array<const char*, 0x20> kCommandName = {
    "admin",
    "sidetone",
    "speed",
    "weighting",
    "PTT lead/tail",
    "pot set-up",
    "pause",
    "pot query",
    "backspace",
    "pin config",
    "clear buffer",
    "key immediate",
    "HSCW speed",
    "Farnsworth speed",
    "keyer mode",
    "load defaults",
    "first extension",
    "key compensation",
    "paddle switchpoint",
    "null command",
    "software paddle",
    "status request",
    "pointer",
    "dit/dah ratio",
    "buffered PTT",
    "buffered key down",
    "buffered wait",
    "merge letters",
    "buffered speed",
    "buffered HSCW",
    "cancel buffered speed",
    "buffered nop",
};

// Parameter bytes after an admin sub-command.
size_t AdminParams(uint8_t sub) {
  // A sub-command not listed here completes at its second byte.
  switch (sub) {
    case 0x00:  // calibrate
    case 0x04:  // echo
    case 0x0E:  // send standalone message
    case 0x0F:  // load X1MODE
      return 1;
    default:
      return 0;
  }
}

std::string HexByte(uint8_t byte) {
  // Two hex digits and the terminating NUL.
  char text[3];
  std::snprintf(text, sizeof text, "%02X", byte);
  return text;
}

}  // namespace

std::string HexBytes(const std::vector<uint8_t>& bytes) {
  std::string out;
  for (uint8_t b : bytes) {
    if (!out.empty()) out += ' ';
    out += HexByte(b);
  }
  return out;
}

std::string WinKeyerEvent::Describe() const {
  using K = WinKeyerEventKind;
  // For an admin command the sub-command counts as a parameter here: 00 00 05 reads "admin: 00
  // 05". The size test keeps begin() + 1 valid for an event without bytes.
  const std::vector<uint8_t> params = bytes.size() > 1
                                          ? std::vector<uint8_t>(bytes.begin() + 1, bytes.end())
                                          : std::vector<uint8_t>();
  switch (kind) {
    case K::kText:
      return "text: " + text;
    case K::kMerged:
      return "merged: " + text;
    case K::kSpeed:
      return "speed: " + std::to_string(value);
    case K::kBufferedSpeed:
      return "buffered speed: " + std::to_string(value);
    case K::kClearBuffer:
      return "clear buffer";
    case K::kBackspace:
      return "backspace";
    case K::kPotSetup:
      return "pot set-up: " + HexBytes(params);
    case K::kPotQuery:
      return "pot query";
    case K::kStatusRequest:
      return "status request";
    case K::kHostOpen:
      return "host open";
    case K::kHostClose:
      return "host close";
    case K::kEcho:
      return "echo: " + std::to_string(value);
    case K::kAdmin:
      return "admin: " + HexBytes(params);
    case K::kCommand: {
      // The mask keeps the index inside the 32 names whatever the byte is.
      const std::string name = bytes.empty() ? "command" : kCommandName[bytes[0] & 0x1F];
      return params.empty() ? name : name + ": " + HexBytes(params);
    }
    case K::kByte:
      return "byte: " + HexBytes(bytes);
    case K::kIgnored:
      return "ignored before host open: " + HexBytes(bytes);
    case K::kIncomplete:
      return "incomplete: " + HexBytes(bytes);
  }
  return "?";
}

std::optional<WinKeyerEvent> WinKeyerDecoder::Feed(uint8_t byte) {
  pending_.push_back(byte);
  const uint8_t first = pending_[0];
  if (pending_.size() == 1) {
    if (first == kAdmin) return std::nullopt;  // length known from the sub-command
    // Before host open a command byte does not wait for its parameters: 02 14 comes out as two
    // ignored events.
    if (!host_mode_ || first >= 0x20) return Complete();
    // The command byte counts too: 02 needs 1 + 1 = 2 bytes, while 0A needs 1 and completes below
    // in this same call. For the pointer command 0 means the length is not known yet.
    needed_ = first == kPointer ? 0 : 1 + kParamCount[first];
  } else if (pending_.size() == 2 && first == kAdmin) {
    // 00 04 x needs 2 + 1 = 3 bytes, 00 02 is whole at 2.
    needed_ = 2 + AdminParams(byte);
  } else if (pending_.size() == 2 && first == kPointer) {
    // Pointer sub-commands 01 to 03 carry one more byte; the others end here.
    needed_ = byte >= 0x01 && byte <= 0x03 ? 3 : 2;
  }
  if (needed_ != 0 && pending_.size() >= needed_) return Complete();
  return std::nullopt;
}

WinKeyerEvent WinKeyerDecoder::Complete() {
  using K = WinKeyerEventKind;
  WinKeyerEvent event;
  // The swap with the new event's empty vector also clears pending_ for the next command.
  event.bytes.swap(pending_);
  needed_ = 0;
  const std::vector<uint8_t>& b = event.bytes;
  const uint8_t first = b[0];
  // Tested before host mode, or 00 02 could never open a closed keyer. Feed() completes an admin
  // command with at least two bytes, so b[1] exists, and b[2] does for the echo.
  if (first == kAdmin) {
    switch (b[1]) {
      case 0x02:
        event.kind = K::kHostOpen;
        host_mode_ = true;
        break;
      case 0x03:
        event.kind = K::kHostClose;
        // A close while already closed leaves host mode off, even with stays_in_host_mode_.
        host_mode_ = host_mode_ && stays_in_host_mode_;
        break;
      case 0x04:
        event.kind = K::kEcho;
        event.value = b[2];
        break;
      default:
        event.kind = K::kAdmin;
    }
  } else if (!host_mode_) {
    event.kind = K::kIgnored;
  } else if (first >= 0x80) {
    event.kind = K::kByte;
  } else if (first >= 0x20) {
    event.kind = K::kText;
    event.text.assign(1, static_cast<char>(first));
  } else {
    switch (first) {
      case 0x02:
        event.kind = K::kSpeed;
        event.value = b[1];
        break;
      case 0x1C:
        event.kind = K::kBufferedSpeed;
        event.value = b[1];
        break;
      case 0x1B:
        event.kind = K::kMerged;
        // Both letters are present because kParamCount gives 0x1B two parameters.
        event.text = {static_cast<char>(b[1]), static_cast<char>(b[2])};
        break;
      case 0x0A:
        event.kind = K::kClearBuffer;
        break;
      case 0x08:
        event.kind = K::kBackspace;
        break;
      case 0x05:
        event.kind = K::kPotSetup;
        break;
      case 0x07:
        event.kind = K::kPotQuery;
        break;
      case 0x15:
        event.kind = K::kStatusRequest;
        break;
      default:
        event.kind = K::kCommand;
    }
  }
  return event;
}

std::vector<WinKeyerEvent> DecodeWinKeyer(const std::vector<uint8_t>& bytes) {
  WinKeyerDecoder decoder;
  std::vector<WinKeyerEvent> events;
  for (uint8_t b : bytes) {
    std::optional<WinKeyerEvent> event = decoder.Feed(b);
    if (!event) continue;
    // Only neighbouring text joins: a speed change between C and Q leaves two text events.
    if (event->kind == WinKeyerEventKind::kText && !events.empty() &&
        events.back().kind == WinKeyerEventKind::kText) {
      events.back().text += event->text;
      events.back().bytes.push_back(b);
    } else {
      events.push_back(std::move(*event));
    }
  }
  // A stream 00 02 02 ends with the speed command unfinished: host open, then an incomplete 02.
  if (!decoder.Pending().empty()) {
    events.push_back({WinKeyerEventKind::kIncomplete, decoder.Pending(), "", 0});
  }
  return events;
}

std::vector<std::string> DescribeWinKeyer(const std::vector<uint8_t>& bytes) {
  std::vector<std::string> lines;
  for (const WinKeyerEvent& event : DecodeWinKeyer(bytes)) lines.push_back(event.Describe());
  return lines;
}

}  // namespace tonebridge
