// Strict integer conversion of user and file texts: leading blanks and tabs, an optional sign,
// an optional base prefix ("$", "x", "X", "0x", "0X" hex; "%" binary; "&" octal), then only
// digits of that base, at least one, the magnitude within 64 bits. Nothing may follow.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tonebridge {

// Raised where a text must be a number and is not; its message is the text in double quotes
// followed by " is an invalid integer".
class EConvertError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The value (two's complement wrap of the magnitude), or nothing when the text does not convert.
std::optional<int64_t> TryStrToInt(std::string_view text);

// As above, raising EConvertError when the text does not convert.
int64_t StrToInt(std::string_view text);

// The conversion error for `text`, for callers with rules of their own.
EConvertError InvalidInteger(std::string_view text);

// A UDP port typed by the user: the strict conversion, then 0 to 65535. A number outside that
// range raises EConvertError naming the allowed range, rather than wrapping to another port.
uint16_t StrToPort(std::string_view text);

}  // namespace tonebridge
