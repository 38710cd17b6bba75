// Morse codes and element lengths as a keyer sends them, in dot units: a dot is 1, a dash 3,
// the gap between the elements of one character 1; between characters 3; words 7.
#pragma once

#include <string_view>

namespace tonebridge {

// The elements of `c` as dots and dashes (".-" for 'A' or 'a'); "" for the space and for a
// character that has no code.
std::string_view MorseCode(char c);

// Length in dots of `letters` keyed as one character: the elements of every letter with a 1-dot
// gap between any two elements (so a merged pair has no character gap inside), without the gap
// that follows the character. Letters without a code add nothing; 0 when none has one.
int MorseElementDots(std::string_view letters);

}  // namespace tonebridge
