#include "tools/winkeyer_sim/morse.h"

#include <array>

namespace tonebridge {
namespace {

// Codes of the printable characters 0x20-0x5F; lower-case letters share the upper-case row.
// Beside the letters, digits and punctuation, the prosign characters '<' AR, '>' SK, '&' AS.
constexpr std::array<std::string_view, 0x40> kCodes = {
    "",       "-.-.--", ".-..-.", "",       "...-..-", "",       ".-...",  ".----.",  // 20-27
    "-.--.",  "-.--.-", "",       ".-.-.",  "--..--",  "-....-", ".-.-.-", "-..-.",   // 28-2F
    "-----",  ".----",  "..---",  "...--",  "....-",   ".....",  "-....",  "--...",   // 30-37
    "---..",  "----.",  "---...", "-.-.-.", ".-.-.",   "-...-",  "...-.-", "..--..",  // 38-3F
    ".--.-.", ".-",     "-...",   "-.-.",   "-..",     ".",      "..-.",   "--.",     // 40-47
    "....",   "..",     ".---",   "-.-",    ".-..",    "--",     "-.",     "---",     // 48-4F
    ".--.",   "--.-",   ".-.",    "...",    "-",       "..-",    "...-",   ".--",     // 50-57
    "-..-",   "-.--",   "--..",   "",       "",        "",       "",       "..--.-",  // 58-5F
};

}  // namespace

std::string_view MorseCode(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (byte >= 'a' && byte <= 'z') return kCodes[byte - 'a' + 'A' - 0x20];
  if (byte < 0x20 || byte >= 0x60) return {};
  return kCodes[byte - 0x20];
}

int MorseElementDots(std::string_view letters) {
  int dots = 0;
  int elements = 0;
  for (char letter : letters) {
    for (char element : MorseCode(letter)) {
      dots += element == '-' ? 3 : 1;
      ++elements;
    }
  }
  return elements == 0 ? 0 : dots + elements - 1;
}

}  // namespace tonebridge
