#include "platform/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace tonebridge {
namespace {

// Standard output redirected into a pipe for the length of a test.
class PipedStdout {
 public:
  PipedStdout() {
    EXPECT_EQ(::pipe2(pipe_, O_CLOEXEC), 0);
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(pipe_[1], STDOUT_FILENO);
  }
  ~PipedStdout() {
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    ::close(pipe_[0]);
    ::close(pipe_[1]);
  }
  std::string Read(size_t size) {
    std::string text(size, '\0');
    const ssize_t n = ::read(pipe_[0], text.data(), size);
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return text;
  }

 private:
  int pipe_[2] = {-1, -1};
  int saved_ = -1;
};

TEST(Console, StdoutThatNobodyReadsDoesNotHoldUpTheCaller) {
  PipedStdout out;
  // Far more than a pipe holds: with blocking writes this would never return.
  for (int i = 0; i < 20000; ++i) WriteStdoutLine("Sending text: CQ TEST " + std::to_string(i));
  // What fitted arrived whole and in order.
  const std::string first = "Sending text: CQ TEST 0\nSending text: CQ TEST 1\n";
  EXPECT_EQ(out.Read(first.size()), first);
}

}  // namespace
}  // namespace tonebridge
