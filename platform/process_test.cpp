/*
 * Runs the calls against the test's own process, including the failures after which ReplaceProcess
 * returns.
 */
#include "platform/process.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

namespace tonebridge {
namespace {

TEST(ProcessTest, WhoThisProcessIs) {
  EXPECT_EQ(ProcessId(), ::getpid());
  EXPECT_EQ(EffectiveUserId(), ::geteuid());
  const TStatusOr<std::string> name = EffectiveUserName();
  ASSERT_TRUE(name.Ok()) << name.Status().ToString();
  EXPECT_FALSE(name.Value().empty());
}

TEST(ProcessTest, EnvironmentVariablesSetEmptyAndUnset) {
  ::setenv("TONEBRIDGE_PROCESS_TEST", "value", 1);
  EXPECT_EQ(EnvironmentVariable("TONEBRIDGE_PROCESS_TEST"), "value");
  ::setenv("TONEBRIDGE_PROCESS_TEST", "", 1);
  // Set but empty is a value of its own, distinct from not set.
  EXPECT_EQ(EnvironmentVariable("TONEBRIDGE_PROCESS_TEST"), "");
  ::unsetenv("TONEBRIDGE_PROCESS_TEST");
  EXPECT_EQ(EnvironmentVariable("TONEBRIDGE_PROCESS_TEST"), std::nullopt);
}

TEST(ProcessTest, AProgramThatCannotRunLeavesThisOneWithTheFailure) {
  // Both paths must be impossible to run: a successful call would replace the test program itself.
  EXPECT_EQ(ReplaceProcess("/nonexistent/tonebridge-headless", {"--help"}).Code(), ENOENT);
  // /dev/null exists but is no regular file, which execv refuses with EACCES even for root.
  EXPECT_EQ(ReplaceProcess("/dev/null", {}).Code(), EACCES);
}

}  // namespace
}  // namespace tonebridge
