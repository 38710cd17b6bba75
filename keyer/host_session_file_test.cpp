/*
 * Checks marker names against exact strings and drives the marker files on a real file system,
 * inside temporary folders. One test follows a mark from absent to set, found and cleared; another
 * offers folders that must be refused. The default folder is steered through an environment
 * variable, which belongs to the whole process, so that test puts the old value back at its end.
 */
#include "keyer/host_session_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "tests/support/temp_dir.h"

namespace tonebridge {
namespace {

using test_support::TTempDir;

TEST(HostSessionFileTest, NamesAreSafeAndTellDevicesApart) {
  struct Case {
    std::string device;
    std::string name;
  };
  // In the fourth path '%' itself becomes %25, so a device name holding "%2F" cannot share a file
  // with one holding '/'.
  const Case cases[] = {
      {"/dev/ttyUSB0", "host-%2Fdev%2FttyUSB0"},
      {"/dev/tty_USB0", "host-%2Fdev%2Ftty_USB0"},
      {"/dev/tty/USB0", "host-%2Fdev%2Ftty%2FUSB0"},
      {"../x%2F y\n", "host-..%2Fx%252F%20y%0A"},
      {"", "host-"},
  };
  for (const Case& c : cases) EXPECT_EQ(HostSessionFileName(c.device), c.name) << c.device;
  // Encoded, this is 309 bytes, past the 180 limit. Both names are cut to the same 180 bytes, so
  // only the hash tail tells them apart.
  const std::string long_a = "/dev/" + std::string(300, 'a');
  const std::string long_b = long_a + "b";
  EXPECT_LE(HostSessionFileName(long_a).size(), 255u);
  EXPECT_NE(HostSessionFileName(long_a), HostSessionFileName(long_b));
}

TEST(HostSessionFileTest, SetPresentClearInAPrivateFolderMadeWhenMissing) {
  TTempDir dir;
  const std::string folder = dir.File("tonebridge");
  const THostSessionFiles files(folder);
  // Asking is enough to make the folder, because Present goes through Path too.
  EXPECT_FALSE(files.Present("/dev/ttyUSB0"));
  EXPECT_TRUE(files.Set("/dev/ttyUSB0").Ok());
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(files.PathFor("/dev/ttyUSB0"), folder + "/host-%2Fdev%2FttyUSB0");
  EXPECT_TRUE(files.Present("/dev/ttyUSB0"));
  EXPECT_FALSE(files.Present("/dev/ttyUSB1"));
  files.Clear("/dev/ttyUSB0");
  EXPECT_FALSE(files.Present("/dev/ttyUSB0"));
}

TEST(HostSessionFileTest, AFolderOthersMayEnterOrALinkIsNotUsed) {
  TTempDir dir;
  const std::string open_folder = dir.File("open");
  ASSERT_EQ(::mkdir(open_folder.c_str(), 0755), 0);
  const std::string linked = dir.File("linked");
  ASSERT_EQ(::mkdir(dir.File("private").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(dir.File("private").c_str(), linked.c_str()), 0);
  // The first fails on its group and other bits, the second because the link itself is examined
  // and not its target.
  for (const std::string& folder : {open_folder, linked}) {
    const THostSessionFiles files(folder);
    EXPECT_FALSE(files.Set("/dev/ttyUSB0").Ok()) << folder;
    EXPECT_FALSE(files.Present("/dev/ttyUSB0")) << folder;
    EXPECT_EQ(files.PathFor("/dev/ttyUSB0"), "") << folder;
  }
  // A marker holds a process id, so text here would mean that Set wrote through the link.
  EXPECT_TRUE(test_support::ReadFile(dir.File("private/host-%2Fdev%2FttyUSB0")).empty());
}

TEST(HostSessionFileTest, TheDefaultFolderIsInTheRuntimeDirectory) {
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  // Copied, since setenv may invalidate the pointer that getenv gave.
  const std::string restore = saved != nullptr ? saved : "";
  TTempDir dir;
  ::setenv("XDG_RUNTIME_DIR", dir.Path().c_str(), 1);
  EXPECT_EQ(DefaultHostSessionFolder(), dir.File("tonebridge"));
  const THostSessionFiles files;
  EXPECT_TRUE(files.Set("/dev/ttyACM0").Ok());
  EXPECT_TRUE(files.Present("/dev/ttyACM0"));
  ::unsetenv("XDG_RUNTIME_DIR");
  const std::string fallback = DefaultHostSessionFolder();
  // Which one it is depends on whether the machine has a /run/user directory for this user.
  EXPECT_TRUE(fallback == "/run/user/" + std::to_string(::geteuid()) + "/tonebridge" ||
              fallback == "/tmp/tonebridge-" + std::to_string(::geteuid()))
      << fallback;
  if (saved != nullptr) ::setenv("XDG_RUNTIME_DIR", restore.c_str(), 1);
}

}  // namespace
}  // namespace tonebridge
