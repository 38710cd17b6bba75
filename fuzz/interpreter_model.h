// A small model of the command-message rules, written apart from the interpreter so that the fuzz
// targets can hold it to them: the 81 keyable bytes, spelled out, and the table of speed texts
// that convert (30 for every other).
#pragma once

#include <cstdint>
#include <string_view>

namespace tonebridge::fuzz {

// The 81 bytes a text message may carry.
inline constexpr std::string_view kModelKeyable =
    " !#$%()*+,-./0123456789:=?@ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz|";

inline bool ModelKeyable(char byte) {
  return byte != '\0' && kModelKeyable.find(byte) != std::string_view::npos;
}

inline int ModelHexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The speed of ESC '2' from the bytes after the '2': at most two, a NUL ends them.
inline int32_t ModelSpeed(std::string_view text) {
  text = text.substr(0, 2);
  text = text.substr(0, text.find('\0'));
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (text.size() == 1) return digit(text[0]) ? text[0] - '0' : 30;
  if (text.size() != 2) return 30;
  const char first = text[0];
  const char second = text[1];
  if (digit(first) && digit(second)) return (first - '0') * 10 + (second - '0');
  switch (first) {
    case ' ':
    case '\t':
    case '+':
      return digit(second) ? second - '0' : 30;
    case '-':
      return digit(second) ? -(second - '0') : 30;
    case '$':
    case 'x':
    case 'X':
      return ModelHexDigit(second) >= 0 ? ModelHexDigit(second) : 30;
    case '%':
      return second == '0' || second == '1' ? second - '0' : 30;
    case '&':
      return second >= '0' && second <= '7' ? second - '0' : 30;
    default:
      return 30;
  }
}

}  // namespace tonebridge::fuzz
