// What a fuzz target does when it finds the code and its model disagree.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace tonebridge::fuzz {

// Stops the run with both sides shown, so that libFuzzer keeps the input as a crash.
[[noreturn]] inline void Mismatch(const char* what, std::string_view got, std::string_view want) {
  std::fprintf(stderr, "MISMATCH %s\n  got:  \"%.*s\"\n  want: \"%.*s\"\n", what,
               static_cast<int>(got.size()), got.data(), static_cast<int>(want.size()),
               want.data());
  std::abort();
}

}  // namespace tonebridge::fuzz
