/*
 * Runs a real cwdaemon as a child process and watches it from outside. Its output goes to a file
 * that is read again on each poll, and its readiness is judged from /proc, by finding its UDP
 * socket among its open descriptors. The waits are polling loops with a deadline on the steady
 * clock. Reap is the one place that collects the child, and `reaped_` then keeps the other methods
 * from using a process id that may have passed to another process.
 */
#include "tests/support/cwdaemon_process.h"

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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback_udp.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace tonebridge::test_support {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kStartTimeout = std::chrono::seconds(10);
constexpr auto kOutputTimeout = std::chrono::seconds(10);
constexpr auto kStopTimeout = std::chrono::seconds(5);
constexpr auto kPollStep = std::chrono::milliseconds(20);

// Socket inodes of IPv4 UDP sockets bound to local `port`, from /proc/net/udp.
std::vector<std::string> UdpInodesOnPort(uint16_t port) {
  std::vector<std::string> inodes;
  std::ifstream in("/proc/net/udp");
  std::string line;
  std::getline(in, line);  // header
  char wanted[8];
  // The table gives addresses as hex with the port last, so port 6789 is looked for as ":1A85",
  // the final five characters of the local address.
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
  // An inode on the port shows only that some process has it; the match with a descriptor of `pid`
  // below ties it to this one.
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
    // "." and ".." are not links and fail here, as does a descriptor closed since the listing.
    // readlink adds no terminating null, hence the explicit length below.
    if (n <= 0) continue;
    const std::string target(buf, static_cast<size_t>(n));
    for (const auto& inode : inodes) found = found || target == "socket:[" + inode + "]";
  }
  ::closedir(dir);
  return found;
}

}  // namespace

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
  return TLoopbackPeer().port();
}

DaemonProcess::DaemonProcess(const std::string& binary, uint16_t port,
                             const std::string& output_path, const std::string& verbosity)
    : output_path_(output_path) {
  const std::string port_text = std::to_string(port);
  std::vector<std::string> args = {binary, "-n", "-d",      "null", "-x",
                                   "n",    "-p", port_text, "-y",   verbosity};
  // These pointers lead into the strings of `args`, which must therefore stay unchanged until
  // posix_spawn returns; the list has to end with a null.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The actions run in the order added, so stdout is already the file when stderr is made a copy
  // of it. Both share one file offset and do not overwrite each other.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  if (::posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

DaemonProcess::~DaemonProcess() {
  // With a `pid_` of -1, kill would signal every process the test may signal, so a failed spawn
  // must stop here.
  if (pid_ <= 0 || reaped_) return;
  ::kill(pid_, SIGTERM);
  const auto deadline = Clock::now() + kStopTimeout;
  while (Clock::now() < deadline) {
    if (Reap(WNOHANG)) return;
    std::this_thread::sleep_for(kPollStep);
  }
  ::kill(pid_, SIGKILL);
  // SIGKILL cannot be caught, so this wait may block: it collects the child and leaves no zombie.
  Reap(0);
}

std::string DaemonProcess::Output() const {
  return ReadFile(output_path_);
}

bool DaemonProcess::WaitUntilListening(uint16_t port) {
  const auto deadline = Clock::now() + kStartTimeout;
  while (Clock::now() < deadline) {
    // Checked first, so a daemon that exits at once, say over a bad option, ends the wait
    // immediately instead of after the full timeout.
    if (Reap(WNOHANG)) return false;
    if (ProcessListensOn(pid_, port)) return true;
    std::this_thread::sleep_for(kPollStep);
  }
  return false;
}

size_t DaemonProcess::WaitForOutput(const std::string& needle, size_t from) const {
  const auto deadline = Clock::now() + kOutputTimeout;
  while (Clock::now() < deadline) {
    const size_t at = Output().find(needle, from);
    // The result is the position just past the match, fit to pass as the next `from`: a needle of
    // 5 characters found at 10 gives 15, and the same text is not found twice.
    if (at != std::string::npos) return at + needle.size();
    std::this_thread::sleep_for(kPollStep);
  }
  return std::string::npos;
}

bool DaemonProcess::Reap(int options) {
  if (reaped_) return true;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, options);
  } while (r < 0 && errno == EINTR);
  // With WNOHANG, waitpid returns 0 while the child runs, which leaves `reaped_` false. ECHILD
  // means there is no such child left to collect, so it counts as ended too.
  if (r == pid_ || (r < 0 && errno == ECHILD)) reaped_ = true;
  return reaped_;
}

}  // namespace tonebridge::test_support
