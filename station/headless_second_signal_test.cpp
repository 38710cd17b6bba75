// The real headless program (tonebridge-headless) and its stop signals while a write waits on a
// keyer line that takes no byte: the first signal asks for the normal end, which cannot come
// while the write waits; a second one of another kind ends the program by itself at once. The
// line stays stopped until the program has gone, so the program cannot have ended by the normal
// way of a write that went through or gave up (that end gives status 0).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tools/winkeyer_sim/winkeyer_sim.h"

namespace tonebridge {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 20s;  // a bound on every wait; none of them is expected to run out

// Waits until `condition` holds, looking every few milliseconds; false when kWait passed first.
template <class Condition>
bool WaitUntil(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A line of /proc/PID/status, such as "SigCgt:", as its value.
std::string StatusField(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) == 0) return line.substr(field.size());
  }
  return "";
}

// True while the process has a handler of its own for `signal`.
bool Catches(pid_t pid, int signal) {
  const unsigned long long caught = std::stoull(StatusField(pid, "SigCgt:"), nullptr, 16);
  return (caught >> (signal - 1) & 1) != 0;
}

// True while the process waits in poll() for one descriptor with a time-out: the serial line's
// wait for room (the loop waits in ppoll, a trace line's check of standard output takes no time).
bool WaitsForRoom(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  long number = -1;
  std::string fds, count, timeout;
  in >> number >> fds >> count >> timeout;
#ifdef SYS_poll
  return number == SYS_poll && count == "0x1" && timeout != "0x0";
#else
  return number == SYS_ppoll && count == "0x1";
#endif
}

struct SignalPair {
  int first;
  int second;
};

class HeadlessSecondSignalTest : public testing::TestWithParam<SignalPair> {};

TEST_P(HeadlessSecondSignalTest, EndsTheProgramWhileAWriteWaitsOnAStoppedLine) {
  const SignalPair signals = GetParam();
  WinKeyerSim sim;
  ASSERT_TRUE(sim.Ok()) << sim.Error();
  // A free port: bound, noted, let go for the program.
  const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size), 0);
  ::close(probe);
  const std::string port = std::to_string(ntohs(address.sin_port));

  std::vector<std::string> args = {TONEBRIDGE_HEADLESS_PROGRAM,
                                   "--config",
                                   "/nonexistent/tonebridge-test.cfg",
                                   "--port",
                                   port,
                                   "--device",
                                   sim.SlavePath(),
                                   "--speed",
                                   "25"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  struct Reaper {
    pid_t& pid;
    ~Reaper() {
      if (pid <= 0) return;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reaper{pid};

  // Open: the speed command 02 19 ends the open's bytes.
  ASSERT_TRUE(sim.WaitFor({0x02, 0x19}, kWait));
  ASSERT_TRUE(WaitUntil([&] { return Catches(pid, signals.first); }));
  const size_t opened = sim.Received().size();
  ASSERT_TRUE(sim.StopHostOutput(true));

  // A letter to key: its write waits for room that never comes.
  const int client = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::sendto(client, "E", 1, 0, reinterpret_cast<sockaddr*>(&address), sizeof address), 1);
  ::close(client);
  ASSERT_TRUE(WaitUntil([&] { return WaitsForRoom(pid); })) << "the write does not wait";

  // The first signal is taken (its handler puts the defaults back), then the second comes.
  ASSERT_EQ(::kill(pid, signals.first), 0);
  ASSERT_TRUE(WaitUntil([&] { return !Catches(pid, signals.first); }));
  ASSERT_EQ(::kill(pid, signals.second), 0);
  int status = 0;
  ASSERT_TRUE(WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }));
  pid = -1;

  // Ended by the second signal, with the line still stopped: nothing got through.
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), signals.second);
  EXPECT_EQ(sim.Received().size(), opened);
  EXPECT_TRUE(sim.StopHostOutput(false));
}

INSTANTIATE_TEST_SUITE_P(MixedSignals, HeadlessSecondSignalTest,
                         testing::Values(SignalPair{SIGTERM, SIGINT}, SignalPair{SIGINT, SIGHUP},
                                         SignalPair{SIGHUP, SIGTERM}));

}  // namespace
}  // namespace tonebridge
