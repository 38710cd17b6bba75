/*
 * Turns text into integers in one pass from left to right: blanks, sign, base prefix, digits.
 * TryStrToInt does the parsing and gives nullopt on failure; StrToInt turns that into an
 * EConvertError, and StrToPort adds the range check on top.
 */
#include "platform/strict_int.h"

namespace tonebridge {
namespace {

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // 99 is above every base used here, so the one test against the base also refuses characters
  // that are no digit.
  return 99;
}

}  // namespace

std::optional<int64_t> TryStrToInt(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  unsigned base = 10;
  std::string_view rest = text.substr(i);
  if (rest.starts_with("0x") || rest.starts_with("0X")) {
    base = 16;
    i += 2;
  } else if (!rest.empty()) {
    switch (rest[0]) {
      case '$':
      case 'x':
      case 'X':
        base = 16;
        ++i;
        break;
      case '%':
        base = 2;
        ++i;
        break;
      case '&':
        base = 8;
        ++i;
        break;
      default:
        break;
    }
  }
  // Refuses a text that ends before its first digit, such as "0x" or "+".
  if (i == text.size()) return std::nullopt;
  uint64_t magnitude = 0;
  for (; i < text.size(); ++i) {
    const unsigned digit = DigitValue(text[i]);
    if (digit >= base) return std::nullopt;
    // Checked before multiplying, so nothing overflows: after 1844674407370955161 a digit 5 still
    // fits, while 6 lowers the limit to 1844674407370955160 and is refused.
    if (magnitude > (UINT64_MAX - digit) / base) return std::nullopt;
    magnitude = magnitude * base + digit;
  }
  return static_cast<int64_t>(negative ? 0 - magnitude : magnitude);
}

int64_t StrToInt(std::string_view text) {
  if (auto value = TryStrToInt(text)) return *value;
  throw InvalidInteger(text);
}

uint16_t StrToPort(std::string_view text) {
  const int64_t value = StrToInt(text);
  if (value < 0 || value > 65535) {
    throw EConvertError("\"" + std::string(text) +
                        "\" is out of range: a port is a number from 0 to 65535");
  }
  return static_cast<uint16_t>(value);
}

EConvertError InvalidInteger(std::string_view text) {
  return EConvertError("\"" + std::string(text) + "\" is an invalid integer");
}

}  // namespace tonebridge
