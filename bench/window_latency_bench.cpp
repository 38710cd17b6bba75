// Latency from a datagram leaving a client to the first byte at the simulated WinKeyer through
// the real window program (`tonebridge` of the same build, a process of its own on a private X
// display: Xvfb, its server started and its keyer opened with clicks from xdotool, as a user
// would), beside a bare relay measured in the same run, samples of the two taken in turns.
// Everything runs on one CPU (this process pins itself before it starts anything, and the
// display, the window and the simulated keyers inherit it), so the window's own work competes
// with the keyer's reading as it does on a busy station. Messages go out on a quiet line, as a
// logger's do. Goal: within 1.5 times the bare relay.
// Usage: window_latency_bench [MESSAGES]   (1000 by default; the window's environment is this
// program's, so QT_NO_GLIB=1 and the like reach it)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "bench/lib/latency.h"
#include "tests/support/temp_dir.h"

namespace tonebridge::bench {
namespace {

constexpr int kDefaultMessages = 1000;
constexpr int kStartTimeoutMs = 20'000;

// A child process of this benchmark, ended (TERM, then KILL) and reaped when it goes.
class TChild {
 public:
  TChild() = default;
  // Starts args[0] with `args` and this environment plus `env` (NAME=value entries); its
  // standard output goes to the pipe Output() reads when `capture`, else to /dev/null. The
  // descriptor `pass` (when not -1) is given to the child as descriptor 3.
  bool Start(std::vector<std::string> args, const std::vector<std::string>& env, bool capture,
             int pass = -1) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment(env);
    for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);  // first one wins
    std::vector<char*> envp;
    for (std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    int out[2] = {-1, -1};
    if (capture && ::pipe2(out, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (capture) {
      posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    } else {
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    if (pass >= 0) posix_spawn_file_actions_adddup2(&actions, pass, 3);
    const int failed = ::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (capture) {
      ::close(out[1]);
      output_ = out[0];
    }
    if (failed != 0) pid_ = -1;
    return failed == 0;
  }
  ~TChild() {
    if (output_ >= 0) ::close(output_);
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 60 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i) ::usleep(50'000);
    if (::waitpid(pid_, nullptr, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t Pid() const { return pid_; }
  // What the child wrote until it ended or `timeout_ms` passed; and whether it ended with 0.
  bool Finish(std::string& text, int timeout_ms) {
    if (!ReadUntil(text, timeout_ms, nullptr)) return false;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  // Reads the child's output until it holds `stop` (or the pipe ends, with `stop` null).
  bool ReadUntil(std::string& text, int timeout_ms, const char* stop) {
    for (;;) {
      if (stop != nullptr && text.find(stop) != std::string::npos) return true;
      pollfd p{output_, POLLIN, 0};
      if (::poll(&p, 1, timeout_ms) <= 0) return false;
      char buffer[256];
      const ssize_t n = ::read(output_, buffer, sizeof buffer);
      if (n <= 0) return stop == nullptr;
      text.append(buffer, static_cast<size_t>(n));
    }
  }
  int Output() const { return output_; }

 private:
  pid_t pid_ = -1;
  int output_ = -1;
};

// Runs xdotool with `args`; its output, or nothing when it failed.
std::optional<std::string> Xdotool(const std::vector<std::string>& args) {
  std::vector<std::string> command = {"xdotool"};
  command.insert(command.end(), args.begin(), args.end());
  TChild xdotool;
  std::string output;
  if (!xdotool.Start(command, {}, true) || !xdotool.Finish(output, kStartTimeoutMs)) {
    return std::nullopt;
  }
  return output;
}

// Clicks the window at (x, y) of its client area: the middle of a button, as the end-to-end
// test aims (station/e2e/session.sh).
bool Click(const std::string& window, int x, int y) {
  return Xdotool({"mousemove", "--window", window, "--sync", std::to_string(x), std::to_string(y),
                  "click", "1"})
      .has_value();
}

int Run(int messages) {
  const int cpu = PinToOneCpu();
  if (cpu < 0) {
    std::fprintf(stderr, "cannot pin to one CPU\n");
    return 1;
  }
  TArrivals window_arrivals;
  WinKeyerSim window_keyer(StampingOptions(window_arrivals));
  TArrivals relay_arrivals;
  WinKeyerSim relay_keyer(StampingOptions(relay_arrivals));
  if (!window_keyer.Ok() || !relay_keyer.Ok()) {
    std::fprintf(stderr, "no pseudo-terminal\n");
    return 1;
  }
  const uint16_t port = FreePort();
  test_support::TTempDir dir;
  const std::string settings = dir.File("tonebridge.cfg");
  test_support::WriteFile(settings, "[Main]\nport=" + std::to_string(port) +
                                        "\ndevice=" + window_keyer.SlavePath() + "\nspeed=25\n");
  std::filesystem::create_directories(dir.Path() / "runtime");
  std::filesystem::permissions(dir.Path() / "runtime", std::filesystem::perms::owner_all);

  // The display: Xvfb writes its number to descriptor 3 once it takes clients.
  // Its end of the pipe is inherited as it is when it is descriptor 3 already (a dup2 onto
  // itself keeps close-on-exec), so only the reading end is closed on exec.
  int display_pipe[2];
  if (::pipe(display_pipe) != 0) return 1;
  ::fcntl(display_pipe[0], F_SETFD, FD_CLOEXEC);
  TChild xvfb;
  const bool xvfb_started = xvfb.Start(
      {"Xvfb", "-displayfd", "3", "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset"},
      {}, false, display_pipe[1]);
  ::close(display_pipe[1]);
  // The number and a line end, in two writes: the pipe stays open until both have come, since
  // Xvfb ends when it cannot write the second.
  std::string display;
  for (bool end = !xvfb_started; !end;) {
    pollfd p{display_pipe[0], POLLIN, 0};
    char c = 0;
    end = ::poll(&p, 1, kStartTimeoutMs) <= 0 || ::read(display_pipe[0], &c, 1) != 1 || c == '\n';
    if (c >= '0' && c <= '9') display += c;
  }
  ::close(display_pipe[0]);
  if (display.empty()) {
    std::fprintf(stderr, "no X display: Xvfb and xdotool are needed (scripts/install-deps.sh)\n");
    return 1;
  }
  display = ":" + display;
  ::setenv("DISPLAY", display.c_str(), 1);  // for the window and for xdotool

  const std::string program = BuiltProgram("tonebridge");
  TChild window;
  if (!window.Start({program, "--config", settings},
                    {"QT_QPA_PLATFORM=xcb", "XDG_CONFIG_HOME=" + dir.File("config"),
                     "XDG_RUNTIME_DIR=" + dir.File("runtime")},
                    false)) {
    std::fprintf(stderr, "cannot start %s\n", program.c_str());
    return 1;
  }
  const std::optional<std::string> found =
      Xdotool({"search", "--sync", "--all", "--onlyvisible", "--pid", std::to_string(window.Pid()),
               "--name", "^Tonebridge$"});
  const std::string window_id = found ? found->substr(0, found->find('\n')) : "";
  if (window_id.empty()) {
    std::fprintf(stderr, "the Tonebridge window did not appear\n");
    return 1;
  }
  // Open keyer (the device and the speed from the settings file), then Start server.
  if (!Click(window_id, 280, 165) ||
      !window_keyer.WaitFor({0x02, 0x19}, std::chrono::seconds(10))) {
    std::fprintf(stderr, "the window did not open the keyer\n");
    return 1;
  }
  if (!Click(window_id, 280, 41)) return 1;
  // The server listens once a message gets through; the ones sent before are lost.
  {
    TEndpoint client;
    bool listening = false;
    for (int i = 0; i < 100 && !listening; ++i) {
      const uint64_t expected = window_arrivals.Count() + 1;
      client.SendTo(port, "E");
      listening = window_arrivals.WaitFor(expected, std::chrono::milliseconds(100)).has_value();
    }
    if (!listening) {
      std::fprintf(stderr, "the window's server did not start\n");
      return 1;
    }
  }
  std::printf("the window (%s) on Xvfb %s, everything on CPU %d%s\n", program.c_str(),
              display.c_str(), cpu, std::getenv("QT_NO_GLIB") != nullptr ? ", QT_NO_GLIB set" : "");
  bool ok = false;
  {
    TBareRelay relay(relay_keyer);
    ok = Compare(relay.Port(), relay_arrivals, "window", port, window_arrivals, messages, 1.5);
  }
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace tonebridge::bench

int main(int argc, char* argv[]) {
  const int messages = argc > 1 ? std::atoi(argv[1]) : tonebridge::bench::kDefaultMessages;
  if (messages < 20) {
    std::fprintf(stderr, "Usage: window_latency_bench [MESSAGES]   (at least 20)\n");
    return 2;
  }
  return tonebridge::bench::Run(messages);
}
