/*
 * Checks which names count as a file's temporaries and what a replacement leaves in the folder,
 * using real files and real process ids. The sweep tests plant temporaries by hand, make one
 * replacement and compare the folder's whole listing, so a file too many fails as surely as one
 * too few. Planting has to come first, because the sweep is part of the replacement.
 */
#include "platform/atomic_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "tests/support/temp_dir.h"

namespace tonebridge {
namespace {

namespace fs = std::filesystem;

using test_support::ReadFile;
using test_support::TTempDir;
using test_support::WriteFile;

std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// A process id that was in use a moment ago and is free now: a child that ended and was reaped.
pid_t DeadPid() {
  // The child leaves by _exit, so it neither flushes the parent's buffered output a second time
  // nor runs its exit handlers. Until waitpid collects it, the ended child is a zombie whose id
  // still counts as in use.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

// A child process that lives until the object goes.
class TLiveChild {
 public:
  TLiveChild() {
    pid_ = ::fork();
    if (pid_ == 0) {
      // pause() returns after a handled signal, hence the loop: the child must not fall through
      // into the parent's test code.
      for (;;) ::pause();
    }
  }
  // SIGKILL cannot be caught or blocked, so the wait is sure to end.
  ~TLiveChild() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_;
};

TEST(TemporaryOwner, OnlyTheNamesMadeForThatFile) {
  // A 0 stands for nullopt, by way of value_or(0) below. 2147483647 is the largest 32-bit pid_t;
  // the case after it is one more and must be refused, not wrapped round.
  const std::pair<const char*, pid_t> cases[] = {
      {"t.cfg.tmp-123-0", 123},
      {"t.cfg.tmp-4194304-17", 4194304},
      {"t.cfg.tmp-2147483647-1", 2147483647},
      {"t.cfg.tmp-2147483648-1", 0},  // beyond any pid
      {"t.cfg.tmp-123", 0},           // no counter
      {"t.cfg.tmp-123-", 0},
      {"t.cfg.tmp-123-x", 0},
      {"t.cfg.tmp-123-0.bak", 0},
      {"t.cfg.tmp--0", 0},
      {"t.cfg.tmp-0123-0", 0},  // never written with a leading zero
      {"t.cfg.tmp-0-0", 0},
      {"t.cfg.tmp-1a-0", 0},
      {"t.cfg", 0},
      {"t.cfgx.tmp-123-0", 0},
      {"x.cfg.tmp-123-0", 0},
      {"T.CFG.tmp-123-0", 0},
      {"t.cfg.TMP-123-0", 0},
  };
  for (const auto& [name, pid] : cases) {
    EXPECT_EQ(TemporaryOwner(name, "t.cfg").value_or(0), pid) << name;
  }
}

TEST(ReplaceFileAtomically, AReplacementThatFailsNamesTheStepAndItsCause) {
  TTempDir dir;
  // A folder under the target's name gives the case of something that exists but is no regular
  // file.
  fs::create_directory(dir.File("folder.cfg"));
  const std::pair<std::string, std::string> cases[] = {
      {dir.File("missing/t.cfg"), "creating the temporary file [2]: No such file or directory"},
      {dir.File("folder.cfg"), "not a regular file"},
  };
  for (const auto& [path, cause] : cases) {
    EXPECT_EQ(ReplaceFileAtomically(path, "new").ToString(), cause) << path;
  }
  EXPECT_EQ(Names(dir.Path()), (std::set<std::string>{"folder.cfg"})) << "nothing left behind";
  // The target does not exist yet, so this also shows that a replacement can create the file.
  const std::string path = dir.File("t.cfg");
  EXPECT_EQ(ReplaceFileAtomically(path, "new").ToString(), "OK");
  EXPECT_EQ(ReadFile(path), "new");
}

TEST(ReplaceFileAtomically, RemovesTheTemporariesOfDeadWritersOfThatFileOnly) {
  TTempDir dir;
  const std::string path = dir.File("t.cfg");
  WriteFile(path, "old");
  const std::string dead = std::to_string(DeadPid());
  const TLiveChild live;
  const std::string self = std::to_string(::getpid());
  // Serves twice: as the list of files to plant and as the exact listing expected after the sweep.
  const std::set<std::string> kept = {
      "t.cfg",
      "t.cfg.tmp-" + std::to_string(live.Pid()) + "-0",  // another process still writing
      "t.cfg.tmp-1-0",                                   // init: always there
      "t.cfg.tmp-" + self + "-99",                       // this process
      "other.cfg.tmp-" + dead + "-0",                    // another file's
      "t.cfg.tmp-" + dead,                               // not the pattern
      "t.cfg.tmp-" + dead + "-0.bak",
      "t.cfg.tmp-0" + dead + "-0",
  };
  for (const std::string& name : kept) {
    if (name != "t.cfg") WriteFile(dir.File(name), "x");
  }
  // Two leftovers of the dead process, with different counters and one of them empty: neither the
  // counter nor the content decides, only the owner.
  WriteFile(dir.File("t.cfg.tmp-" + dead + "-0"), "cut");
  WriteFile(dir.File("t.cfg.tmp-" + dead + "-17"), "");

  ASSERT_TRUE(ReplaceFileAtomically(path, "new").Ok());

  EXPECT_EQ(Names(dir.Path()), kept);
  EXPECT_EQ(ReadFile(path), "new");
}

TEST(ReplaceFileAtomically, TemporariesOfALinkedFileAreSweptBesideItsTarget) {
  TTempDir dir;
  fs::create_directory(dir.Path() / "real");
  const std::string target = dir.File("real/t.cfg");
  WriteFile(target, "old");
  fs::create_symlink(target, dir.File("t.cfg"));
  // The same stale name is planted in both folders, so only the folder tells the two apart.
  const std::string stale = "t.cfg.tmp-" + std::to_string(DeadPid()) + "-0";
  WriteFile(dir.File("real/" + stale), "cut");
  WriteFile(dir.File(stale), "cut");  // beside the link: not this file's, left alone

  ASSERT_TRUE(ReplaceFileAtomically(dir.File("t.cfg"), "new").Ok());

  EXPECT_EQ(Names(dir.Path() / "real"), std::set<std::string>{"t.cfg"});
  EXPECT_EQ(Names(dir.Path()), (std::set<std::string>{"real", "t.cfg", stale}));
  // A rename over the link itself would have left a regular file here and the old text in the
  // target.
  EXPECT_TRUE(fs::is_symlink(dir.File("t.cfg")));
  EXPECT_EQ(ReadFile(target), "new");
}

}  // namespace
}  // namespace tonebridge
