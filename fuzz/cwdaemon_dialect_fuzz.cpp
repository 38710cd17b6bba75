// The cwdaemon dialect, one message per input, the keyer a recorder. What it asked of the keyer
// must be what rules written here apart from it say: nothing after the first NUL, the text's
// bytes before a '^' that have a meaning, ESC requests with a whole decimal value in their range,
// a reset that stops sending first, nothing for the requests that never act. Every log line must
// be one line of printable ASCII, whatever the datagram held. The WinKeyer units of the text
// handed over must be bytes a WinKeyer takes as text: its characters (cwdaemon's prosigns as
// merged pairs of letters), a speed step of 2 WPM within 5-60 for each '+' or '-', and 1E at the
// end after any step.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "keyer/winkeyer_units.h"
#include "server/cwdaemon_dialect.h"
#include "tests/server/recording_cwdaemon_keyer.h"

namespace tonebridge::fuzz {
namespace {

using Calls = std::vector<std::string>;
using test_support::QuotedBytes;
using TRecorder = test_support::TRecordingCwdaemonKeyer;

// The bytes of a text message that mean something: keyed, a prosign, a step or a short space.
constexpr std::string_view kTextBytes =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789 .,?/'\":;@)*=<(!&>+-~";
// The bytes a WinKeyer keys as they are, in what goes to it.
constexpr std::string_view kWinKeyerPlain = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 .,?/'\":;@)|";

// A whole decimal number: white space, a sign, at least one digit, nothing after. Numbers
// beyond every range come back as 10^12 with their sign.
std::optional<int64_t> ModelNumber(std::string_view value) {
  size_t i = 0;
  while (i < value.size() &&
         std::string_view(" \t\n\v\f\r").find(value[i]) != std::string_view::npos) {
    ++i;
  }
  int64_t sign = 1;
  if (i < value.size() && (value[i] == '+' || value[i] == '-')) sign = value[i++] == '-' ? -1 : 1;
  const std::string_view digits = value.substr(i);
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  const std::string_view significant =
      digits.substr(std::min(digits.find_first_not_of('0'), digits.size()));
  if (significant.size() > 12) return sign * 1'000'000'000'000;
  int64_t number = 0;
  for (const char c : significant) number = number * 10 + (c - '0');
  return sign * number;
}

// What the dialect must ask of the keyer for `message`, and whether it must log a refusal.
struct TExpected {
  Calls calls;
  bool refused = false;
};

TExpected ModelText(std::string_view message) {
  while (!message.empty() && (message.back() == '\r' || message.back() == '\n')) {
    message.remove_suffix(1);
  }
  const size_t caret = message.find('^');
  const std::string_view before = message.substr(0, caret);
  std::string text;
  for (const char c : before) {
    if (kTextBytes.find(c) != std::string_view::npos) text += c;
  }
  const std::optional<std::string> reply =
      caret == std::string_view::npos ? std::nullopt
                                      : std::optional<std::string>(std::string(before) + "\r\n");
  if (!text.empty()) return {{"SendText " + text + (reply ? " reply " + QuotedBytes(*reply) : "")}};
  if (reply) return {{"AskReply " + QuotedBytes(*reply)}};
  return {};
}

TExpected ModelRequest(char request, std::string_view value) {
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.remove_suffix(1);
  const std::optional<int64_t> n = ModelNumber(value);
  const auto in = [&](int64_t low, int64_t high) { return n && *n >= low && *n <= high; };
  const auto ranged = [&](int64_t low, int64_t high, const std::string& call) -> TExpected {
    if (!in(low, high)) return {{}, true};
    return {{call}};
  };
  switch (request) {
    case '0':
      return {{"StopSending, reply dropped", "Reset"}};
    case '2':
      return ranged(4, 60, "SetSpeed " + std::to_string(n ? std::max<int64_t>(*n, 5) : 0));
    case '3':
      return ranged(0, 4000, "SetTone " + std::to_string(n.value_or(0)));
    case '4':
      return {{"StopSending"}};
    case '7':
      return ranged(-50, 50, "SetWeight " + std::to_string(n.value_or(0)));
    case 'a':
      if (!n) return {{}, true};
      return {{*n != 0 ? "SetPtt on" : "SetPtt off"}};
    case 'c':
      if (!in(0, 10)) return {{}, true};
      if (*n == 0) return {};
      return {{"Tune " + std::to_string(*n)}};
    case 'd':
      if (!n || *n < 0) return {{}, true};
      return {{"SetPttDelay " + std::to_string(std::min<int64_t>(*n, 50))}};
    case 'h':
      return {{"AskReply " + QuotedBytes("h" + std::string(value) + "\r\n")}};
    default:
      return {};
  }
}

TExpected Model(std::string_view message) {
  // A request is read as a C string.
  if (const size_t nul = message.find('\0'); nul != std::string_view::npos) {
    message = message.substr(0, nul);
  }
  if (message.empty()) return {};
  if (message[0] != '\x1b') return ModelText(message);
  if (message.size() < 2) return {};
  return ModelRequest(message[1], message.substr(2));
}

std::string Joined(const Calls& calls) {
  std::string text;
  for (const std::string& call : calls) text += call + " | ";
  return text;
}

// What a WinKeyer is sent for the text's characters, steps aside: cwdaemon's prosign characters
// as 1B and their two letters, '~' as the short space '|', the rest upper-cased.
std::string ModelKeyed(const std::string& text) {
  static constexpr std::string_view kProsigns = "*AR=BT<SK(KN!SN&AS>BK";
  std::string keyed;
  for (const char c : text) {
    if (c == '+' || c == '-') continue;
    if (c == '~') {
      keyed += '|';
    } else if (const size_t at = kProsigns.find(c); at != std::string_view::npos && at % 3 == 0) {
      keyed += '\x1b';
      keyed += kProsigns.substr(at + 1, 2);
    } else {
      keyed += c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    }
  }
  return keyed;
}

// The units of a text, as a WinKeyer reads them, starting from `speed`.
void CheckUnits(const std::string& text, uint16_t speed) {
  const std::vector<TWinKeyerUnit> units = CwdaemonTextUnits(text, speed);
  std::string keyed;  // the units' bytes, steps aside
  // Each '+' or '-' steps by 2 WPM from the speed before it, held within 5-60.
  std::vector<int> model_steps;
  int stepped = speed;
  for (const char c : text) {
    if (c != '+' && c != '-') continue;
    stepped = std::clamp(stepped + (c == '+' ? 2 : -2), 5, 60);
    model_steps.push_back(stepped);
  }
  std::vector<int> steps;
  size_t characters = 0;
  for (size_t i = 0; i < units.size(); ++i) {
    const std::vector<uint8_t>& b = units[i].bytes;
    const std::string shown(b.begin(), b.end());
    const auto letter = [](uint8_t c) { return c >= 'A' && c <= 'Z'; };
    if (b.size() == 1 && b[0] == 0x1E) {
      if (steps.empty() || i + 1 != units.size()) {
        Mismatch("1E not the last unit after a step", shown, "");
      }
    } else if (b.size() == 2 && b[0] == 0x1C) {
      steps.push_back(b[1]);
    } else if (b.size() == 3 && b[0] == 0x1B) {
      if (!letter(b[1]) || !letter(b[2])) {
        Mismatch("a merged pair of other than letters", shown, "");
      }
      if (!units[i].character) Mismatch("a merged pair not counted as a character", shown, "");
      ++characters;
      keyed += shown;
    } else if (b.size() == 1 && kWinKeyerPlain.find(static_cast<char>(b[0])) != std::string::npos) {
      if (units[i].character != (b[0] != '|')) Mismatch("a character counted wrong", shown, "");
      characters += units[i].character ? 1 : 0;
      keyed += shown;
    } else {
      Mismatch("a unit a WinKeyer does not take as text", shown, "");
    }
  }
  if (keyed != ModelKeyed(text)) Mismatch("what is keyed", keyed, ModelKeyed(text));
  if (steps != model_steps) Mismatch("the speed steps", text, "one 1C per '+' or '-'");
  if (!steps.empty() && units.back().bytes != std::vector<uint8_t>{0x1E}) {
    Mismatch("a text with steps that does not end with 1E", text, "");
  }
  const size_t expected = static_cast<size_t>(std::count_if(
      text.begin(), text.end(), [](char c) { return c != '+' && c != '-' && c != '~'; }));
  if (characters != expected) {
    Mismatch("keyed characters", std::to_string(characters), std::to_string(expected));
  }
}

}  // namespace
}  // namespace tonebridge::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tonebridge::fuzz;
  const std::string_view message(reinterpret_cast<const char*>(data), size);
  TRecorder keyer;
  bool refused = false;
  tonebridge::InterpretCwdaemonMessage(message, keyer, [&](const std::string& line) {
    for (const char c : line) {
      if (c < 0x20 || c > 0x7E) Mismatch("a log line with a byte that is not printable", line, "");
    }
    // A text's "Sending ..." line holds the text; any other line is short.
    if (!line.starts_with("Sending ...") && line.size() > 200) {
      Mismatch("a long log line", line, "");
    }
    refused = refused || line.starts_with("Refused");
  });
  const TExpected expected = Model(message);
  if (keyer.events != expected.calls) {
    Mismatch("dialect", Joined(keyer.events), Joined(expected.calls));
  }
  if (refused != expected.refused) {
    Mismatch("refusal", refused ? "refused" : "taken", expected.refused ? "refused" : "taken");
  }
  if (tonebridge::CwdaemonNeverActs(message) && !keyer.events.empty()) {
    Mismatch("a request that never acts acted", Joined(keyer.events), "");
  }
  for (const std::string& text : keyer.texts) {
    for (const uint16_t speed : {5, 24, 60}) CheckUnits(text, speed);
  }
  return 0;
}
