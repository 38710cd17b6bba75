#include "server/cwdaemon_dialect.h"

#include <string>

#include "keyer/winkeyer_units.h"
#include "platform/ini_store.h"

namespace tonebridge {
namespace {

constexpr char kEsc = 0x1B;
constexpr char kReplyMark = '^';
// cwdaemon ends every reply with a line end.
constexpr std::string_view kReplyEnd = "\r\n";

// cwdaemon drops a request's line end: its trailing CR and LF.
std::string_view WithoutLineEnd(std::string_view text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
  return text;
}

// A request's value as a log line shows it, escaped, and no more than its first kShownBytes
// bytes, so that a datagram cannot fill the log.
constexpr size_t kShownBytes = 32;

std::string Shown(std::string_view value) {
  return EscapedBytes(value.substr(0, kShownBytes)) + (value.size() > kShownBytes ? "..." : "");
}

std::string Quoted(std::string_view value) {
  return "\"" + Shown(value) + "\"";
}

// A value in `low`..`high`, or a log line that names the request and what it accepts.
std::optional<int64_t> Ranged(std::string_view value, int64_t low, int64_t high, const char* what,
                              const LogSink& log) {
  const std::optional<int64_t> number = CwdaemonValue(value);
  if (number && *number >= low && *number <= high) return number;
  log("Refused " + std::string(what) + " " + Quoted(value) + ": a whole number " +
      std::to_string(low) + " to " + std::to_string(high) + " is accepted");
  return std::nullopt;
}

// `message` without its line end, which is not text.
void InterpretText(std::string_view message, TCwdaemonKeyer& keyer, const LogSink& log) {
  std::optional<std::string> reply;
  if (const size_t mark = message.find(kReplyMark); mark != std::string_view::npos) {
    message = message.substr(0, mark);
    reply = std::string(message) + std::string(kReplyEnd);
  }
  std::string text;
  size_t dropped = 0;
  for (const char byte : message) {
    if (IsCwdaemonTextByte(static_cast<uint8_t>(byte))) {
      text += byte;
    } else {
      ++dropped;
    }
  }
  if (!text.empty()) {
    keyer.SendText(text, reply);
    log("Sending ..." + text);
  } else if (reply) {
    // Nothing to key: the reply waits for the next text, as an ESC 'h' does.
    keyer.AskReply(*reply);
  }
  if (dropped > 0) {
    log("Left out " + std::to_string(dropped) + (dropped == 1 ? " character" : " characters") +
        " with no Morse code");
  }
}

// Requests that are never acted on: a datagram must not stop the station or change its device.
const char* NeverActed(char request) {
  switch (request) {
    case '5':
      return "to end the program (ESC 5)";
    case '6':
      return "for word mode (ESC 6)";
    case '8':
      return "to change the keying device (ESC 8)";
    case '9':
      return "to change the command port (ESC 9)";
    case 'b':
      return "for the SSB way (ESC b)";
    case 'e':
      return "for the band switch output (ESC e)";
    case 'f':
      return "to change the sound system (ESC f)";
    case 'g':
      return "to change the sound volume (ESC g)";
    default:
      return nullptr;
  }
}

void InterpretEscape(char request, std::string_view value, TCwdaemonKeyer& keyer,
                     const LogSink& log) {
  switch (request) {
    case '0':
      // A logger's stop key, and the start of each of its messages, which cuts the one before.
      keyer.StopSending(TReplyOnStop::kDrop);
      keyer.Reset();
      log("Reset: sending stopped, the start speed and the keyer settings again");
      return;
    case '2':
      if (const auto speed = Ranged(value, 4, 60, "speed", log)) {
        // A WinKeyer keys no slower than 5 WPM.
        const auto wpm =
            static_cast<uint16_t>(*speed < kCwdaemonMinSpeed ? kCwdaemonMinSpeed : *speed);
        log("Setting speed to " + std::to_string(wpm) + " WPM");
        keyer.SetSpeed(wpm);
      }
      return;
    case '3':
      if (const auto tone = Ranged(value, 0, 4000, "tone", log)) {
        keyer.SetTone(static_cast<uint16_t>(*tone));
        log(*tone == 0 ? std::string("Sidetone off")
                       : "Setting tone to " + std::to_string(*tone) + " Hz");
      }
      return;
    case '4':
      keyer.StopSending(TReplyOnStop::kBreak);
      log("Sending stopped");
      return;
    case '7':
      if (const auto weight = Ranged(value, -50, 50, "weight", log)) {
        keyer.SetWeight(static_cast<int8_t>(*weight));
        log("Setting weight to " + std::to_string(*weight));
      }
      return;
    case 'a':
      if (const auto ptt = CwdaemonValue(value)) {
        keyer.SetPtt(*ptt != 0);
        log(*ptt != 0 ? "PTT on" : "PTT off");
      } else {
        log("Refused PTT " + Quoted(value) + ": a whole number is accepted (0 off, else on)");
      }
      return;
    case 'c':
      if (const auto seconds = Ranged(value, 0, 10, "tune", log)) {
        if (*seconds > 0) keyer.Tune(static_cast<uint8_t>(*seconds));
        log("Tuning for " + std::to_string(*seconds) + " s");
      }
      return;
    case 'd': {
      const std::optional<int64_t> delay = CwdaemonValue(value);
      if (!delay || *delay < 0) {
        log("Refused PTT delay " + Quoted(value) + ": a whole number 0 to 50 is accepted");
        return;
      }
      // cwdaemon clips a delay that is too long instead of refusing it.
      const auto ms = static_cast<uint16_t>(*delay > 50 ? 50 : *delay);
      keyer.SetPttDelay(ms);
      log("Setting PTT delay to " + std::to_string(ms) + " ms" +
          (*delay > 50 ? " (" + Shown(value) + " asked, 50 at most)" : ""));
      return;
    }
    case 'h': {
      const std::string reply = "h" + std::string(value) + std::string(kReplyEnd);
      keyer.AskReply(reply);
      log("A reply is asked for after the next text");
      return;
    }
    default:
      if (const char* what = NeverActed(request)) log("Ignored a request " + std::string(what));
      return;
  }
}

}  // namespace

std::optional<TDialect> ParseDialect(std::string_view text) {
  if (text == "tonebridge") return TDialect::kTonebridge;
  if (text == "cwdaemon") return TDialect::kCwdaemon;
  return std::nullopt;
}

TDialect ReadDialect(const TIniStore& store, std::string* problem) {
  const std::string value = store.ReadString("Keyer", "dialect", "tonebridge");
  if (const std::optional<TDialect> dialect = ParseDialect(value)) return *dialect;
  if (problem != nullptr) {
    *problem = "[Keyer] dialect = " + value +
               ": tonebridge or cwdaemon is accepted; tonebridge it is" + CommentHint(value);
  }
  return TDialect::kTonebridge;
}

std::string EscapedBytes(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string shown;
  for (const char c : bytes) {
    const auto byte = static_cast<uint8_t>(c);
    if (c == '"' || c == '\\') {
      shown += '\\';
      shown += c;
    } else if (byte >= 0x20 && byte < 0x7F) {
      shown += c;
    } else {
      shown += "\\x";
      shown += kHex[byte >> 4];
      shown += kHex[byte & 0x0F];
    }
  }
  return shown;
}

std::string_view CwdaemonRequest(std::string_view message) {
  return message.substr(0, message.find('\0'));
}

std::optional<int64_t> CwdaemonValue(std::string_view value) {
  size_t i = 0;
  while (i < value.size() && (value[i] == ' ' || (value[i] >= '\t' && value[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < value.size() && (value[i] == '+' || value[i] == '-')) negative = value[i++] == '-';
  if (i == value.size()) return std::nullopt;
  int64_t number = 0;
  for (; i < value.size(); ++i) {
    if (value[i] < '0' || value[i] > '9') return std::nullopt;
    // Beyond every range here: held there rather than overflowing.
    number = std::min<int64_t>(number * 10 + (value[i] - '0'), 1'000'000'000);
  }
  return negative ? -number : number;
}

bool CwdaemonNeverActs(std::string_view message) {
  return message.size() >= 2 && message[0] == kEsc && NeverActed(message[1]) != nullptr;
}

void InterpretCwdaemonMessage(std::string_view message, TCwdaemonKeyer& keyer, const LogSink& log) {
  // cwdaemon reads a message as a C string: a logger that ends each request with a NUL sends
  // nothing after it that counts.
  const std::string_view request = CwdaemonRequest(message);
  if (request.empty()) return;
  if (request[0] != kEsc) {
    InterpretText(WithoutLineEnd(request), keyer, log);
    return;
  }
  if (request.size() < 2) return;
  InterpretEscape(request[1], WithoutLineEnd(request.substr(2)), keyer, log);
}

}  // namespace tonebridge
