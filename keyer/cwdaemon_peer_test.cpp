// The cwdaemon backend against the real Debian cwdaemon: the daemon runs on a free loopback
// port with no keying device and no sound, and its own verbose output must show that it got
// the text, the speed and the abort that the facade sent.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "keyer/uCWKeying.h"
#include "tools/testing/loopback_udp.h"
#include "tools/testing/temp_dir.h"

extern char** environ;

namespace tonebridge {
namespace {

using test_support::ReadFile;
using Clock = std::chrono::steady_clock;
constexpr auto kStartTimeout = std::chrono::seconds(10);
constexpr auto kOutputTimeout = std::chrono::seconds(10);
constexpr auto kStopTimeout = std::chrono::seconds(5);
constexpr auto kPollStep = std::chrono::milliseconds(20);
constexpr size_t npos = std::string::npos;

// The cwdaemon binary from PATH or the usual system folders; empty when not installed.
std::string FindCwdaemon() {
  std::vector<std::string> dirs;
  if (const char* path = std::getenv("PATH")) {
    std::stringstream ss(path);
    std::string dir;
    while (std::getline(ss, dir, ':'))
      if (!dir.empty()) dirs.push_back(dir);
  }
  for (const char* dir : {"/usr/sbin", "/sbin", "/usr/local/sbin", "/usr/bin"}) dirs.push_back(dir);
  for (const auto& dir : dirs) {
    const std::string candidate = dir + "/cwdaemon";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// A UDP port that was free a moment ago: bind port 0, read it back, close.
uint16_t FreeUdpPort() {
  return test_support::TLoopbackPeer().port();
}

// Socket inodes of IPv4 UDP sockets bound to local `port`, from /proc/net/udp.
std::vector<std::string> UdpInodesOnPort(uint16_t port) {
  std::vector<std::string> inodes;
  std::ifstream in("/proc/net/udp");
  std::string line;
  std::getline(in, line);  // header
  char wanted[8];
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retrans, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retrans >> uid >> timeout >>
        inode;
    if (local.size() >= 5 && local.compare(local.size() - 5, 5, wanted) == 0)
      inodes.push_back(inode);
  }
  return inodes;
}

// True when process `pid` holds a UDP socket bound to `port`.
bool ProcessListensOn(pid_t pid, uint16_t port) {
  const auto inodes = UdpInodesOnPort(port);
  if (inodes.empty()) return false;
  const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(fd_dir.c_str());
  if (dir == nullptr) return false;
  bool found = false;
  while (const dirent* entry = ::readdir(dir)) {
    char buf[128];
    const std::string link = fd_dir + "/" + entry->d_name;
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    if (n <= 0) continue;
    const std::string target(buf, static_cast<size_t>(n));
    for (const auto& inode : inodes) found = found || target == "socket:[" + inode + "]";
  }
  ::closedir(dir);
  return found;
}

// A cwdaemon started by this test, its standard output and error in one file. The destructor
// stops it by its process id and reaps it, also when an assertion ends the test early.
class DaemonProcess {
 public:
  DaemonProcess(const std::string& binary, uint16_t port, const std::string& output_path)
      : output_path_(output_path) {
    const std::string port_text = std::to_string(port);
    std::vector<std::string> args = {binary, "-n", "-d",      "null", "-x",
                                     "n",    "-p", port_text, "-y",   "i"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    if (::posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), environ) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }

  ~DaemonProcess() {
    if (pid_ <= 0 || reaped_) return;
    ::kill(pid_, SIGTERM);
    const auto deadline = Clock::now() + kStopTimeout;
    while (Clock::now() < deadline) {
      if (Reap(WNOHANG)) return;
      std::this_thread::sleep_for(kPollStep);
    }
    ::kill(pid_, SIGKILL);
    Reap(0);
  }
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  std::string Output() const { return ReadFile(output_path_); }

  // True once the daemon holds its UDP port; false when it exits or the wait runs out.
  bool WaitUntilListening(uint16_t port) {
    const auto deadline = Clock::now() + kStartTimeout;
    while (Clock::now() < deadline) {
      if (Reap(WNOHANG)) return false;
      if (ProcessListensOn(pid_, port)) return true;
      std::this_thread::sleep_for(kPollStep);
    }
    return false;
  }

  // Where `needle` ends in the daemon's output, looking from `from` on; npos when the wait
  // runs out first.
  size_t WaitForOutput(const std::string& needle, size_t from = 0) const {
    const auto deadline = Clock::now() + kOutputTimeout;
    while (Clock::now() < deadline) {
      const size_t at = Output().find(needle, from);
      if (at != std::string::npos) return at + needle.size();
      std::this_thread::sleep_for(kPollStep);
    }
    return std::string::npos;
  }

 private:
  bool Reap(int options) {
    if (reaped_) return true;
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, options);
    } while (r < 0 && errno == EINTR);
    if (r == pid_ || (r < 0 && errno == ECHILD)) reaped_ = true;
    return reaped_;
  }

  std::string output_path_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

TEST(CWdaemonPeerTest, DaemonReceivesTextSpeedAndAbort) {
  const std::string binary = FindCwdaemon();
  if (binary.empty())
    GTEST_SKIP() << "cwdaemon is not installed (scripts/install-deps.sh installs it)";
  test_support::TTempDir dir;
  const std::string output_path = dir.File("daemon.out");

  // The free port can be taken again before the daemon binds it; then the daemon exits and
  // another port is tried.
  std::optional<DaemonProcess> daemon;
  uint16_t port = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    port = FreeUdpPort();
    ASSERT_NE(port, 0) << "no free UDP port";
    daemon.emplace(binary, port, output_path);
    ASSERT_TRUE(daemon->started()) << "cannot start " << binary;
    if (daemon->WaitUntilListening(port)) break;
    daemon.reset();
  }
  ASSERT_TRUE(daemon.has_value()) << "cwdaemon did not come up:\n" << ReadFile(output_path);

  TCWKeying keyer;
  keyer.KeyType = ktCWdaemon;
  keyer.Device = "127.0.0.1";
  keyer.Port = std::to_string(port);
  keyer.SetSpeed(22);
  keyer.Open();
  ASSERT_TRUE(keyer.Active);

  // Each request is looked for after the one before it, so the order is checked too.
  size_t at = daemon->WaitForOutput("requested morse speed [wpm]: \"22\"");
  ASSERT_NE(at, npos) << "the speed of the open did not arrive:\n" << daemon->Output();

  keyer.SendText("cq de");
  at = daemon->WaitForOutput("request: \"CQ DE\"", at);
  ASSERT_NE(at, npos) << "the text did not arrive:\n" << daemon->Output();

  keyer.SetSpeed(30);
  at = daemon->WaitForOutput("requested morse speed [wpm]: \"30\"", at);
  ASSERT_NE(at, npos) << "the speed change did not arrive:\n" << daemon->Output();

  keyer.StopSending();
  at = daemon->WaitForOutput("requested aborting of message", at);
  ASSERT_NE(at, npos) << "the abort did not arrive:\n" << daemon->Output();

  // An in-text step reaches the daemon as a speed change between the characters, and the
  // starting speed follows the text.
  keyer.SendText("e+t");
  for (const char* request : {"request: \"E\"", "requested morse speed [wpm]: \"35\"",
                              "request: \"T\"", "requested morse speed [wpm]: \"30\""}) {
    at = daemon->WaitForOutput(request, at);
    ASSERT_NE(at, npos) << "missing or out of order: " << request << "\n" << daemon->Output();
  }

  keyer.Close();
  EXPECT_FALSE(keyer.Active);
}

}  // namespace
}  // namespace tonebridge
