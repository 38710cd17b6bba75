// A save killed with SIGKILL at any moment leaves the settings file as the complete old one or
// the complete new one, and the temporary it was writing is swept by the next save that gets
// through. A child process saves in a loop; the test kills it at random moments (a fixed seed,
// delays spread over a few saves) and looks at what is left. The files live in memory (tmpfs)
// where there is one: a kill loses nothing that fsync would keep, and without the disk's flushes
// the thousand trials take seconds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <string>

#include "platform/atomic_file.h"
#include "station/settings.h"
#include "tests/support/fd_wait.h"
#include "tests/support/temp_dir.h"

namespace tonebridge {
namespace {

using test_support::ReadFile;
using test_support::TTempDir;
using test_support::WriteFile;

constexpr int kTrials = 1000;
constexpr const char* kFileName = "tonebridge.cfg";

// Another section and a comment that every save keeps.
std::string OtherSection() {
  std::string text = "[Radio]\nrig=IC-7300\n";
  for (int i = 0; i < 20; ++i) {
    text += "memory" + std::to_string(i) + "=CQ CQ DE TEST TEST K " + std::to_string(i * 7) + "\n";
  }
  return text + "\n[Main]\n; keyer on the desk\n";
}

// The values of save number `generation`: every one of the seven changes with it, so a file
// that mixed two saves would match no generation.
TWindowSettings Generation(int generation) {
  const std::string g = std::to_string(generation);
  return TWindowSettings{1000 + generation, 2000 + generation, generation,       -generation,
                         "s" + g,           "p" + g,           "/dev/ttyUSB" + g};
}

// The whole file after save number `generation`.
std::string Expected(const std::string& other, int generation) {
  const TWindowSettings s = Generation(generation);
  return other + "width=" + std::to_string(s.width) + "\nheight=" + std::to_string(s.height) +
         "\ntop=" + std::to_string(s.top) + "\nleft=" + std::to_string(s.left) +
         "\nspeed=" + s.speed + "\nport=" + s.port + "\ndevice=" + s.device + "\n";
}

// The generation whose complete file `text` is, or -1.
int GenerationOf(const std::string& other, const std::string& text) {
  const size_t at = text.find("\nwidth=", other.size() - 1);
  if (at == std::string::npos) return -1;
  const int generation = std::atoi(text.c_str() + at + 7) - 1000;
  return generation >= 0 && text == Expected(other, generation) ? generation : -1;
}

// The child: loads the settings, tells the parent it runs, then saves the next generation over
// and over until it is killed.
[[noreturn]] void SaveForever(const std::string& path, int ready_fd) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  try {
    int generation = LoadSettings(path, 0, 0).width - 1000;
    const char ready = 1;
    if (::write(ready_fd, &ready, 1) != 1) ::_exit(2);
    for (;;) SaveSettings(path, Generation(++generation));
  } catch (...) {
  }
  ::_exit(1);
}

// /dev/shm when it is a tmpfs, else the system's temporary directory.
std::filesystem::path MemoryBackedFolder() {
  struct statfs info {};
  if (::statfs("/dev/shm", &info) == 0 && info.f_type == TMPFS_MAGIC &&
      ::access("/dev/shm", W_OK) == 0) {
    return "/dev/shm";
  }
  return std::filesystem::temp_directory_path();
}

void SleepMicroseconds(long microseconds) {
  timespec delay{microseconds / 1000000, (microseconds % 1000000) * 1000};
  while (::clock_nanosleep(CLOCK_MONOTONIC, 0, &delay, &delay) == EINTR) {
  }
}

TEST(SettingsUnderKill, EveryKillLeavesTheOldOrTheNewFileAndNoTemporaryForLong) {
  TTempDir dir(MemoryBackedFolder());
  const std::string path = dir.File(kFileName);
  const std::string other = OtherSection();
  WriteFile(path, Expected(other, 0));

  // How long one save takes here: the kills are spread over about three of them.
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i) SaveSettings(path, Generation(0));
  const long save_us = std::chrono::duration_cast<std::chrono::microseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count() /
                       10;
  ASSERT_EQ(ReadFile(path), Expected(other, 0));
  std::mt19937 random(20240611);
  std::uniform_int_distribution<long> delay_us(0, 3 * save_us + 100);

  std::map<pid_t, int> trial_of;  // killed child -> its trial
  int generation = 0;
  int last_trial_that_saved = -1;
  int trials_that_saved = 0;
  int trials_that_left_a_temporary = 0;
  for (int trial = 0; trial < kTrials; ++trial) {
    int ready_pipe[2];
    ASSERT_EQ(::pipe2(ready_pipe, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready_pipe[0]);
      SaveForever(path, ready_pipe[1]);
    }
    trial_of[child] = trial;
    ::close(ready_pipe[1]);
    char ready = 0;
    const bool started = test_support::WaitForEvents(ready_pipe[0], POLLIN, 10000) &&
                         ::read(ready_pipe[0], &ready, 1) == 1;
    ::close(ready_pipe[0]);
    if (started) SleepMicroseconds(delay_us(random));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(started) << "trial " << trial << ": the child never started saving";
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "trial " << trial << ": the child stopped by itself (a save failed)";

    const std::string text = ReadFile(path);
    const int now = GenerationOf(other, text);
    ASSERT_GE(now, generation) << "trial " << trial << ": the file is neither save " << generation
                               << " nor a later one, but " << text.size() << " bytes ending in \""
                               << text.substr(text.size() - std::min<size_t>(text.size(), 80))
                               << "\"";
    if (now > generation) {
      last_trial_that_saved = trial;
      ++trials_that_saved;
    }
    generation = now;

    // Only temporaries of children killed since the last save that got through may be there.
    bool left_one = false;
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
      const std::string name = entry.path().filename().string();
      if (name == kFileName) continue;
      const std::optional<pid_t> owner = TemporaryOwner(name, kFileName);
      ASSERT_TRUE(owner && trial_of.count(*owner)) << "trial " << trial << ": stray " << name;
      ASSERT_GE(trial_of[*owner], last_trial_that_saved)
          << "trial " << trial << ": " << name << " outlived the save of trial "
          << last_trial_that_saved;
      left_one = left_one || trial_of[*owner] == trial;
    }
    trials_that_left_a_temporary += left_one ? 1 : 0;
  }

  // Some kills must have fallen after a save and some inside one, or the trials showed nothing.
  // (Typically hundreds and tens: a temporary lives for a few percent of a save on tmpfs.)
  EXPECT_GE(trials_that_saved, 10);
  EXPECT_GE(trials_that_left_a_temporary, 1);
  std::cout << "[ info     ] save " << save_us << " us; " << trials_that_saved << " trials saved, "
            << trials_that_left_a_temporary << " left a temporary; generation " << generation
            << "\n";

  // One more save that completes sweeps whatever the last children left.
  SaveSettings(path, Generation(generation + 1));
  EXPECT_EQ(ReadFile(path), Expected(other, generation + 1));
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.Path())) ++entries;
  EXPECT_EQ(entries, 1) << "a temporary outlived the last save";
}

}  // namespace
}  // namespace tonebridge
