// The cwdaemon backend against the real Debian cwdaemon: the daemon runs on a free loopback
// port with no keying device and no sound, and its own verbose output must show that it got
// the text, the speed and the abort that the facade sent.
#include <optional>
#include <string>

#include "gtest/gtest.h"
#include "keyer/uCWKeying.h"
#include "tests/support/cwdaemon_process.h"
#include "tests/support/temp_dir.h"

namespace tonebridge {
namespace {

using test_support::DaemonProcess;
using test_support::FindCwdaemon;
using test_support::FreeUdpPort;
using test_support::ReadFile;
constexpr size_t npos = std::string::npos;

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
