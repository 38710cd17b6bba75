/*
 * Counts and upper-cases text byte by byte, whatever the locale.
 */
#include "keyer/keyed_text.h"

#include <algorithm>

namespace tonebridge {

size_t KeyedCharacters(std::string_view text) {
  // "e+t" gives 2, and a text of steps alone gives 0.
  return static_cast<size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return c != '+' && c != '-'; }));
}

std::string UpperAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

}  // namespace tonebridge
