// The winkeyer-sim program: its realistic options, what it prints, unplugging and plugging in
// on SIGUSR1 and SIGUSR2, the settings on SIGHUP and at exit, not answering on SIGPWR.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/fd_wait.h"
#include "tests/support/temp_dir.h"
#include "tools/winkeyer_sim/sim_test_host.h"

// POSIX leaves this declaration to the program; posix_spawn gets it so that the child runs in the
// test's own environment.
extern char** environ;

namespace tonebridge {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using test_support::SimHost;

// The program with its standard output on a pipe; killed and reaped if a test ends early.
class SimProgram {
 public:
  // A failed pipe or spawn leaves pid_ at -1, so a test must check Ok() before it uses anything
  // else.
  explicit SimProgram(const std::vector<std::string>& args) {
    int pipe_fds[2];
    // Close-on-exec keeps both pipe ends out of the child; the copy that dup2 makes as its
    // standard output does not carry the flag and stays open.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    std::vector<std::string> all = {WINKEYER_SIM_PROGRAM};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of `all`, so `all` must be complete before this loop and
    // stay untouched until the spawn returns.
    for (std::string& arg : all) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    // The parent's write end is closed as well: while it stayed open, a read would never report
    // end of file after the program has ended.
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    out_fd_ = pipe_fds[0];
  }
  ~SimProgram() {
    // Wait() sets pid_ back to -1 once it has reaped the child, so a number that may already
    // belong to another process is not killed here.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) ::close(out_fd_);
  }
  bool Ok() const { return pid_ > 0; }
  // Needs a running child: with pid_ at -1, kill would address every process the test is allowed
  // to signal.
  void Signal(int signal) const { ::kill(pid_, signal); }

  // True once a whole line of the output starts with `start` (`count` such lines in all).
  bool WaitForLine(const std::string& start, size_t count = 1) {
    // One deadline covers the whole call, so output that keeps coming without a match cannot
    // extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      size_t seen = 0;
      // Counts from the start of all output gathered so far, not from the previous call. A line
      // printed for the second time therefore needs a `count` of 2, or the first one satisfies the
      // wait at once.
      for (const std::string& line : Lines()) seen += line.rfind(start, 0) == 0 ? 1 : 0;
      if (seen >= count) return true;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms || !test_support::WaitForEvents(out_fd_, POLLIN, left.count())) return false;
      char buffer[512];
      const ssize_t n = ::read(out_fd_, buffer, sizeof buffer);
      // Zero is end of file, which means the program has closed its output; what it printed before
      // that stays in output_ for the failure message.
      if (n <= 0) return false;
      output_.append(buffer, static_cast<size_t>(n));
    }
  }
  // Waits for the program to end; its exit status, or -1.
  int Wait() {
    // Blocks without a time limit, so the tests first wait for the "stopped" line. A program ended
    // by a signal gives -1, which keeps it apart from a normal exit with 0.
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  const std::string& Output() const { return output_; }

 private:
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    size_t start = 0;
    // With "ab\ncd" the first pass stores "ab" and moves start to 3; no newline follows, so "cd"
    // is held back until the rest of its line has been read.
    for (size_t end; (end = output_.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(output_.substr(start, end - start));
    }
    return lines;
  }

  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string output_;
};

// Uses lstat so that the link itself is looked at: a link left behind after its terminal is gone
// still counts as existing.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

TEST(WinKeyerSimProgramTest, KeysPrintsLossesAndUnplugsAndPlugsOnSignals) {
  test_support::TTempDir dir;
  const std::string link = dir.File("winkeyer");
  // A dot at 5 WPM lasts 1200 / 5 = 240 ms, or 24 ms at time scale 0.1. That is quick enough for a
  // test, yet slow enough for six letters written at once to overrun the buffer of 3.
  SimProgram program(
      {"--buffer", "3", "--wpm", "5", "--time-scale", "0.1", "--line-rate", "0", "--echo", link});
  ASSERT_TRUE(program.Ok());
  ASSERT_TRUE(program.WaitForLine("linked " + link + " -> /dev/pts/")) << program.Output();
  EXPECT_TRUE(program.WaitForLine(
      "realistic keyer: buffer 3 bytes, 5 WPM, time scale 0.1, bytes taken at once, echo"))
      << program.Output();

  SimHost host(link);
  ASSERT_TRUE(host.Ok());
  host.OpenKeyer();
  host.WriteText("CQ");
  // The busy status precedes the echoed letters, and the idle status follows once the last one is
  // keyed.
  EXPECT_EQ(host.Read(4), (Bytes{0xC4, 'C', 'Q', 0xC0}));
  EXPECT_TRUE(program.WaitForLine("keyed: CQ")) << program.Output();
  EXPECT_TRUE(program.WaitForLine("status C0 (idle)")) << program.Output();
  host.WriteText("EEEEEE");  // one keying, three buffered, two lost
  EXPECT_TRUE(program.WaitForLine("lost 1 byte: buffer full", 2)) << program.Output();
  EXPECT_TRUE(program.WaitForLine("status C5 (XOFF, busy)")) << program.Output();

  program.Signal(SIGUSR1);
  ASSERT_TRUE(program.WaitForLine("unplugged (" + link + " removed)")) << program.Output();
  EXPECT_FALSE(Exists(link));
  // The timeout of 0 requires the hangup to be visible already when the "unplugged" line has been
  // read.
  EXPECT_TRUE(test_support::WaitForEvents(host.Fd(), POLLHUP, 0));

  program.Signal(SIGUSR2);
  ASSERT_TRUE(program.WaitForLine("plugged in on /dev/pts/")) << program.Output();
  // The line from the start of the program is still in the output, so the new link is the second
  // match.
  ASSERT_TRUE(program.WaitForLine("linked " + link, 2)) << program.Output();
  // The first host's descriptor stays hung up, so a new one is opened through the link.
  SimHost again(link);
  ASSERT_TRUE(again.Ok());
  again.OpenKeyer();

  program.Signal(SIGTERM);
  EXPECT_TRUE(program.WaitForLine("stopped")) << program.Output();
  EXPECT_EQ(program.Wait(), 0);
  EXPECT_FALSE(Exists(link));
}

TEST(WinKeyerSimProgramTest, PrintsTheSettingsAndStopsAnsweringOnSignals) {
  test_support::TTempDir dir;
  const std::string link = dir.File("winkeyer");
  SimProgram program({"--stays-in-host-mode", link});
  ASSERT_TRUE(program.Ok());
  ASSERT_TRUE(program.WaitForLine("linked " + link)) << program.Output();
  SimHost host(link);
  ASSERT_TRUE(host.Ok());
  host.OpenKeyer();
  // 00 03 closes the host, 0D 0D sets Farnsworth 13, and 04 14 0D sets PTT lead and tail in steps
  // of 10 ms: 0x14 = 20 gives 200 ms, 0x0D = 13 gives 130 ms.
  host.Write({0x00, 0x03, 0x0D, 0x0D, 0x04, 0x14, 0x0D});  // still in host mode after the close
  // Waiting for the last command's line makes sure that SIGHUP prints the settings after all of
  // them have been applied.
  EXPECT_TRUE(program.WaitForLine("PTT lead/tail")) << program.Output();
  program.Signal(SIGHUP);
  EXPECT_TRUE(
      program.WaitForLine("settings: speed 20, buffered speed none, Farnsworth 13, PTT "
                          "lead 200 ms, PTT tail 130 ms, pot 0+0, mode 00, pins 07, "
                          "weight 50, sidetone 05, key up"))
      << program.Output();

  // The same signal switches answering off and on again, so each wait must finish before the next
  // one is sent.
  program.Signal(SIGPWR);
  ASSERT_TRUE(program.WaitForLine("not answering")) << program.Output();
  program.Signal(SIGPWR);
  ASSERT_TRUE(program.WaitForLine("answering again")) << program.Output();
  host.Write({0x15});
  EXPECT_EQ(host.Read(1), Bytes{0xC0});

  program.Signal(SIGTERM);
  // SIGHUP already printed the settings once; the second match is the print at exit.
  EXPECT_TRUE(program.WaitForLine("settings: speed 20, buffered speed none, Farnsworth 13", 2))
      << program.Output();
  EXPECT_TRUE(program.WaitForLine("stopped")) << program.Output();
  EXPECT_EQ(program.Wait(), 0);
}

}  // namespace
}  // namespace tonebridge
