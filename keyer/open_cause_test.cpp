#include "keyer/open_cause.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include "platform/serial_port.h"
#include "tests/support/pty_master.h"
#include "tests/support/temp_dir.h"

namespace tonebridge {
namespace {

using test_support::PtyMaster;

// What the operator reads beside the error line of an open that failed.
TEST(OpenCauseTest, EachFailedOpenSaysWhatIsWrong) {
  test_support::TTempDir dir;
  const std::string file = dir.File("keyer.txt");
  test_support::WriteFile(file, "not a keyer\n");
  PtyMaster master;
  struct Case {
    std::string device;
    int connect_error;
    std::string cause;
  };
  const Case cases[] = {
      {"/nonexistent/ttyUSB9", ENOENT, "/nonexistent/ttyUSB9: no such device"},
      {dir.Path().string(), EISDIR, dir.Path().string() + ": not a terminal (a directory)"},
      {file, 0, file + ": not a terminal (a regular file)"},
      {"/dev/null", 0, "/dev/null: not a terminal (a character device)"},
      {master.SlavePath(), 0, ""},
  };
  for (const Case& c : cases) {
    TSerialPort port;
    EXPECT_EQ(port.Connect(c.device).Code(), c.connect_error) << c.device;
    EXPECT_EQ(ConnectCause(port, c.device), c.cause) << c.device;
  }
  // A device the account may not open (run as an unprivileged user by the end-to-end test).
  EXPECT_EQ(OpenCause("/dev/ttyUSB0", EACCES)
                .rfind("/dev/ttyUSB0: permission denied; join the "
                       "dialout group (sudo adduser ",
                       0),
            0u);
  EXPECT_TRUE(OpenCause("/dev/ttyUSB0", EACCES).ends_with(" dialout), then log out and in again"));
  EXPECT_EQ(OpenCause(master.SlavePath(), EBUSY),
            master.SlavePath() + " is in use by another program")
      << "no lock listed: the holder is not known";
}

// A COM name opens /dev/ttyS(n-1), and the cause names what was opened.
TEST(OpenCauseTest, TheCauseNamesThePathAComNameStandsFor) {
  TSerialPort port;
  EXPECT_EQ(port.Connect("COM999").Code(), ENOENT);
  EXPECT_EQ(ConnectCause(port, "COM999"), "/dev/ttyS998: no such device");
}

// The tests run as root, whom the terminal's exclusive mode lets in: the lock stops the second
// port, and the cause names the process that holds the device.
TEST(OpenCauseTest, ADeviceInUseNamesItsHolderWhileItIsHeld) {
  PtyMaster master;
  TSerialPort holder;
  ASSERT_TRUE(holder.Connect(master.SlavePath()).Ok());
  EXPECT_EQ(ConnectCause(holder, master.SlavePath()), "") << "a terminal needs no cause";
  const std::optional<TDeviceHolder> held = DeviceHolder(master.SlavePath());
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->pid, ::getpid());

  TSerialPort second;
  EXPECT_EQ(second.Connect(master.SlavePath()).Code(), EBUSY);
  EXPECT_EQ(ConnectCause(second, master.SlavePath()),
            master.SlavePath() + " is in use by process " + std::to_string(::getpid()) + " (" +
                program_invocation_short_name + ")");

  holder.Close();
  EXPECT_FALSE(DeviceHolder(master.SlavePath()).has_value());
}

}  // namespace
}  // namespace tonebridge
