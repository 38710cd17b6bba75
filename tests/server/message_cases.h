// Messages as tables of cases: the escape byte before a request, and one check that runs a
// table through an interpreter and compares what it recorded.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace tonebridge::test_support {

// ESC followed by `rest`.
inline std::string Esc(std::string_view rest) {
  return "\x1b" + std::string(rest);
}

using Events = std::vector<std::string>;

struct TMessageCase {
  std::string message;
  Events expected;
};

// `interpret` turns one message into the events it caused.
template <typename Interpret>
void CheckMessages(const std::vector<TMessageCase>& cases, Interpret interpret) {
  for (const TMessageCase& c : cases) {
    EXPECT_EQ(interpret(c.message), c.expected) << "message: " << testing::PrintToString(c.message);
  }
}

}  // namespace tonebridge::test_support
