// Runs a part of a test in a forked child, for what the test process itself must not do (drop
// root, move into a namespace of its own): the child sends back a line of text, "" when all
// went as expected, else what went wrong. GoogleTest's checks do not reach back from the child,
// so the body says what it found in its result.
#pragma once

#include <functional>
#include <string>

namespace tonebridge::test_support {

// The body's result; "child failed" when the child ended otherwise than by returning from it,
// and the exception's text when it raised one.
std::string ChildResult(const std::function<std::string()>& body);

}  // namespace tonebridge::test_support
