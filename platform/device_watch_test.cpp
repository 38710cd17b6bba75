// The watch for a device path that comes and goes, on real folders: links made by rename as
// udev makes them, folders on the way that appear later, a mode that changes, and names that do
// not concern the path.
#include "platform/device_watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/fd_wait.h"
#include "tests/support/temp_dir.h"

namespace tonebridge {
namespace {

namespace fs = std::filesystem;

class DeviceWatchTest : public testing::Test {
 protected:
  // What one look at the watch says: nothing readable gives false at once.
  bool Says() {
    if (!test_support::WaitForEvents(watch_.Handle(), POLLIN, 0)) return false;
    return watch_.ReadNow();
  }
  // Waits for the watch to become readable, then reads it.
  bool SaysAfterEvents() {
    if (!test_support::WaitForEvents(watch_.Handle(), POLLIN)) return false;
    return watch_.ReadNow();
  }

  test_support::TTempDir dir_;
  TDeviceWatch watch_;
};

TEST_F(DeviceWatchTest, LinkMadeByRenameInAFolderThatComesLater) {
  const fs::path by_id = dir_.Path() / "serial" / "by-id";
  const std::string device = (by_id / "usb-keyer").string();
  const std::string node = dir_.File("ttyUSB0");
  test_support::WriteFile(node, "");
  ASSERT_EQ(watch_.Watch(device).ToString(), "OK");
  EXPECT_FALSE(Says()) << "nothing has happened yet";

  // The folders on the way appear one after the other; the watch follows them down.
  fs::create_directory(dir_.Path() / "serial");
  EXPECT_FALSE(SaysAfterEvents()) << "a folder on the way is not the device";
  fs::create_directory(by_id);
  EXPECT_FALSE(SaysAfterEvents());

  // Another device's link says nothing; the keyer's link, made under a temporary name and
  // renamed into place, does.
  fs::create_symlink(node, by_id / "usb-other");
  EXPECT_FALSE(SaysAfterEvents());
  fs::create_symlink(node, by_id / ".tmp-link");
  fs::rename(by_id / ".tmp-link", device);
  EXPECT_TRUE(SaysAfterEvents());
}

TEST_F(DeviceWatchTest, ANodeWhoseModeChangesCountsAgain) {
  const std::string device = dir_.File("ttyACM0");
  ASSERT_EQ(watch_.Watch(device).ToString(), "OK");
  test_support::WriteFile(device, "");  // a new node, root-only at first on a real system
  EXPECT_TRUE(SaysAfterEvents());
  ASSERT_EQ(::chmod(device.c_str(), 0660), 0);  // udev gives it its group
  EXPECT_TRUE(SaysAfterEvents());
}

TEST_F(DeviceWatchTest, FolderThatGoesAwayIsFollowedUpAndBack) {
  const fs::path by_id = dir_.Path() / "by-id";
  fs::create_directory(by_id);
  const std::string device = (by_id / "keyer").string();
  ASSERT_EQ(watch_.Watch(device).ToString(), "OK");
  // The last USB serial device goes: its folder vanishes with it.
  fs::remove(by_id);
  EXPECT_FALSE(SaysAfterEvents());
  // And comes back with the keyer's link already in it.
  fs::create_directory(dir_.Path() / "tmp-by-id");
  test_support::WriteFile((dir_.Path() / "tmp-by-id" / "keyer").string(), "");
  fs::rename(dir_.Path() / "tmp-by-id", by_id);
  EXPECT_TRUE(SaysAfterEvents());
}

TEST_F(DeviceWatchTest, DanglingLinkAndStop) {
  const std::string device = dir_.File("keyer");
  ASSERT_EQ(watch_.Watch(device).ToString(), "OK");
  fs::create_symlink(dir_.Path() / "not-yet", device);
  EXPECT_FALSE(SaysAfterEvents()) << "a link to nothing is no device";
  watch_.Stop();
  EXPECT_FALSE(watch_.Watching());
  EXPECT_EQ(watch_.Handle(), -1);
  EXPECT_FALSE(watch_.ReadNow());
}

}  // namespace
}  // namespace tonebridge
