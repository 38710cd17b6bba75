// The cwdaemon dialect's reply end to end: the real tonebridge-headless of this build, a
// realistic simulated WinKeyer (line rate, Morse timing, status bytes on every change), and a
// client that asks with ESC 'h' to be told when its text has been keyed. The reply must come
// from the command port, and only after the keyer's last character; how long after is printed
// (bench/reply_latency_bench measures it against its goal), not asserted.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/cwdaemon_process.h"
#include "tests/support/loopback_udp.h"
#include "tests/support/temp_dir.h"
#include "tools/winkeyer_sim/winkeyer_sim.h"

extern char** environ;

namespace tonebridge {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// tonebridge-headless of the same build: bin/ beside this program's folder.
std::string HeadlessProgram() {
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "";
  std::string path(self, static_cast<size_t>(n));
  path.resize(path.rfind('/'));
  return path.substr(0, path.rfind('/')) + "/bin/tonebridge-headless";
}

// A child program, its output in a file, ended by its pid and reaped.
class TChild {
 public:
  TChild(std::vector<std::string> args, std::vector<std::string> env, const std::string& out) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment = std::move(env);
    for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
    std::vector<char*> envp;
    for (std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~TChild() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  TChild(const TChild&) = delete;
  TChild& operator=(const TChild&) = delete;
  bool Started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

TEST(CwdaemonReplyEndToEnd, TheReplyComesAfterTheKeyersLastCharacter) {
  const std::string program = HeadlessProgram();
  if (::access(program.c_str(), X_OK) != 0) GTEST_SKIP() << "no program at " << program;
  test_support::TTempDir dir;
  std::filesystem::create_directories(dir.Path() / "config");
  std::filesystem::create_directories(dir.Path() / "runtime");
  std::filesystem::permissions(dir.Path() / "runtime", std::filesystem::perms::owner_all);

  std::mutex mutex;
  std::optional<Clock::time_point> last_end;  // the end of the last keyed character
  std::optional<Clock::time_point> not_busy;  // when the keyer last reported not busy
  WinKeyerSimOptions options;
  options.realistic = true;
  options.link_path = dir.File("winkeyer");
  options.on_keyed = [&](const WinKeyerKeyed& keyed) {
    const std::lock_guard lock(mutex);
    last_end = keyed.end;
  };
  options.on_status = [&](uint8_t status) {
    const std::lock_guard lock(mutex);
    if ((status & kWinKeyerBusy) == 0) not_busy = Clock::now();
  };
  WinKeyerSim sim(options);
  ASSERT_TRUE(sim.Ok()) << sim.Error();

  const uint16_t port = test_support::FreeUdpPort();
  ASSERT_NE(port, 0);
  {
    std::ofstream config(dir.File("config/tonebridge.cfg"));
    config << "[Main]\nport=" << port << "\ndevice=" << options.link_path
           << "\nspeed=30\n\n[Keyer]\ndialect=cwdaemon\n";
  }
  TChild headless(
      {program},
      {"XDG_CONFIG_HOME=" + dir.File("config"), "XDG_RUNTIME_DIR=" + dir.File("runtime")},
      dir.File("program.out"));
  ASSERT_TRUE(headless.Started());
  const auto output = [&] { return test_support::ReadFile(dir.File("program.out")); };

  // The server listens once a speed request reaches the keyer (02 1C: 28 WPM).
  test_support::TLoopbackPeer client;
  bool listening = false;
  for (int i = 0; i < 200 && !listening; ++i) {
    client.SendTo(port,
                  "\x1b"
                  "228");
    listening = sim.WaitFor({0x02, 28}, 100ms);
  }
  ASSERT_TRUE(listening) << output();

  client.SendTo(port, "\x1bhdone");
  client.SendTo(port, "test");
  const std::optional<test_support::TDatagram> reply = client.Next(30000);
  const Clock::time_point replied = Clock::now();
  ASSERT_TRUE(reply.has_value()) << output();
  EXPECT_EQ(reply->bytes, "hdone\r\n");
  EXPECT_EQ(reply->source_port, port) << "the reply comes from the command port";
  // Everything was keyed before the reply came.
  EXPECT_EQ(sim.KeyedText(), "TEST");
  const std::lock_guard lock(mutex);
  ASSERT_TRUE(last_end.has_value());
  ASSERT_TRUE(not_busy.has_value());
  EXPECT_LE(*last_end, replied);
  EXPECT_LE(*last_end, *not_busy);
  // A reply once only.
  client.SendTo(port,
                "\x1b"
                "229");
  EXPECT_TRUE(sim.WaitFor({0x02, 29}, 10s));
  EXPECT_FALSE(client.Next(0).has_value());

  const auto ms = [](Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
  };
  std::string load = test_support::ReadFile("/proc/loadavg");
  if (!load.empty() && load.back() == '\n') load.pop_back();
  // The keyer stays busy for the letter space after the last character's last element (three
  // dots, 120 ms at 30 WPM), and says not busy only then: the character is over.
  std::printf(
      "reply after the keyer's not-busy status: %.1f ms; after the last character's last "
      "element, its letter space included: %.1f ms (load %s)\n",
      ms(replied - *not_busy), ms(replied - *last_end), load.c_str());
}

}  // namespace
}  // namespace tonebridge
