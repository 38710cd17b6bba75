// What of a text the keyer keys, as both backends read it: letters upper-cased, '+' and '-' as
// speed steps that are not keyed themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tonebridge {

// What one speed step '+' or '-' in a text adds or takes away, in WPM.
inline constexpr uint16_t kSpeedStep = 5;

// The characters of `text` that the keyer would key: every byte but the speed steps '+', '-'.
size_t KeyedCharacters(std::string_view text);

// Upper-cases the ASCII letters a to z and leaves every other byte as it is.
std::string UpperAscii(std::string text);

}  // namespace tonebridge
