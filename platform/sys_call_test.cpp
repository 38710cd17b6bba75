/*
 * Checks the two ways of making a system call against a scripted one that needs no kernel. The
 * call counter shows how often each wrapper really called, which the result alone cannot tell.
 */
#include "platform/sys_call.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace tonebridge {
namespace {

// A stand-in for a system call: fails with each error of `errors` in turn, then gives `value`.
struct TScriptedCall {
  std::vector<int> errors;
  int value = 7;
  size_t calls = 0;
  int operator()() {
    if (calls < errors.size()) {
      errno = errors[calls++];
      return -1;
    }
    // The successful call is counted too, so two interruptions and a success make 3.
    ++calls;
    return value;
  }
};

TEST(SysCallTest, AnInterruptedCallIsMadeAgainAndOtherFailuresAreKept) {
  TScriptedCall interrupted{{EINTR, EINTR}};
  const auto result = SysCall([&] { return interrupted(); });
  EXPECT_TRUE(result.Ok());
  EXPECT_EQ(result.value, 7);
  EXPECT_EQ(interrupted.calls, 3u);

  // EINTR leads to a second call; EACCES then ends the loop, and its code must come back
  // unchanged.
  TScriptedCall refused{{EINTR, EACCES}};
  const auto failed = SysCall([&] { return refused(); });
  EXPECT_EQ(failed.value, -1);
  EXPECT_EQ(failed.Code(), EACCES);
  EXPECT_EQ(refused.calls, 2u) << "a real failure is not tried again";
}

TEST(SysCallTest, OnceTakesEvenAnInterruptionAsTheAnswer) {
  TScriptedCall call{{EINTR}};
  const auto result = SysCallOnce([&] { return call(); });
  EXPECT_EQ(result.Code(), EINTR);
  EXPECT_EQ(call.calls, 1u);
  TScriptedCall fine{{}, 0};
  EXPECT_TRUE(SysCallOnce([&] { return fine(); }).Ok()) << "0 is a success, only -1 fails";
}

}  // namespace
}  // namespace tonebridge
