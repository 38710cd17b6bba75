// Pulling the simulated keyer's cable and plugging it in again, and the device link it keeps.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "tests/support/fd_wait.h"
#include "tests/support/temp_dir.h"
#include "tools/winkeyer_sim/sim_test_host.h"
#include "tools/winkeyer_sim/winkeyer_sim.h"

namespace tonebridge {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using test_support::SimHost;
using test_support::TTempDir;

std::string LinkTarget(const std::string& link) {
  char target[256];
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  return n < 0 ? "<no link: errno " + std::to_string(errno) + ">"
               : std::string(target, static_cast<size_t>(n));
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

class WinKeyerSimPlugTest : public ::testing::TestWithParam<bool> {
 protected:
  WinKeyerSimOptions Options() const {
    WinKeyerSimOptions options;
    options.link_path = dir_.File("winkeyer");
    options.realistic = GetParam();
    options.time_scale = 0.02;
    return options;
  }
  TTempDir dir_;
};

TEST_P(WinKeyerSimPlugTest, UnplugHangsUpTheHostAndPlugBringsAFreshKeyerOnTheSameLink) {
  WinKeyerSim sim(Options());
  ASSERT_TRUE(sim.Ok()) << sim.Error();
  const std::string link = sim.LinkPath();
  const std::string first_path = sim.SlavePath();
  EXPECT_EQ(LinkTarget(link), first_path);

  auto host = std::make_unique<SimHost>(link);
  ASSERT_TRUE(host->Ok());
  host->OpenKeyer();
  sim.HoldKeying(true);
  host->WriteText("TEST");
  ASSERT_TRUE(sim.WaitForBytes(6, 10s));
  EXPECT_TRUE(sim.HostMode());

  sim.Unplug();
  // At once, not after a while: the host's descriptor is hung up when Unplug() returns.
  pollfd p{host->Fd(), POLLIN | POLLOUT, 0};
  ASSERT_EQ(::poll(&p, 1, 0), 1);
  ASSERT_NE(p.revents & POLLHUP, 0);  // else the read below would wait for ever
  const uint8_t byte = 'E';
  EXPECT_EQ(::write(host->Fd(), &byte, 1), -1);
  EXPECT_EQ(errno, EIO);
  uint8_t in = 0;
  EXPECT_EQ(::read(host->Fd(), &in, 1), 0);
  EXPECT_FALSE(Exists(link));
  EXPECT_FALSE(sim.Plugged());
  EXPECT_EQ(sim.SlavePath(), "");
  EXPECT_FALSE(SimHost(link).Ok());
  EXPECT_FALSE(SimHost(first_path).Ok());
  sim.Unplug();  // a second pull changes nothing

  ASSERT_TRUE(sim.Plug()) << sim.Error();
  EXPECT_TRUE(sim.Plugged());
  EXPECT_FALSE(sim.SlavePath().empty());
  EXPECT_EQ(LinkTarget(link), sim.SlavePath());
  // A fresh keyer: host closed, empty buffer; it answers the open exchange anew.
  EXPECT_FALSE(sim.HostMode());
  EXPECT_EQ(sim.BufferFill(), 0u);
  EXPECT_EQ(sim.Status(), 0xC0);
  host.reset();  // the old descriptor is of no use any more
  SimHost again(link);
  ASSERT_TRUE(again.Ok());
  again.Write({0x0D, 0x0D, 0x0D, 0x00, 0x04, 0x14});
  EXPECT_EQ(again.Read(1), Bytes{0x14});
  again.OpenKeyer();
  EXPECT_TRUE(sim.HostMode());
  sim.HoldKeying(false);
  again.WriteText("E");
  if (GetParam()) {
    EXPECT_TRUE(sim.WaitForKeyedText("E", 10s));
    EXPECT_EQ(sim.KeyedText(), "E");  // nothing of what the unplugged keyer held
  }
  ASSERT_TRUE(sim.WaitFor({0x00, 0x02, 'E'}, 10s));
  EXPECT_TRUE(sim.Plug());  // already plugged in: nothing changes
  EXPECT_EQ(LinkTarget(link), sim.SlavePath());
}

INSTANTIATE_TEST_SUITE_P(IdealAndRealistic, WinKeyerSimPlugTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Realistic" : "Ideal";
                         });

TEST(WinKeyerSimLinkTest, ReplacesAnOldLinkRefusesAFileAndGoesWithTheSimulator) {
  TTempDir dir;
  WinKeyerSimOptions options;
  options.link_path = dir.File("winkeyer");
  const std::string link = options.link_path;
  ASSERT_EQ(::symlink("/nonexistent/old", link.c_str()), 0);
  {
    WinKeyerSim sim(options);
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    EXPECT_EQ(LinkTarget(link), sim.SlavePath());
    // Nothing left beside the link: the temporary name was renamed over it.
    size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
      ++entries;
    }
    EXPECT_EQ(entries, 1u);
  }
  ASSERT_FALSE(Exists(link));  // else the file below would be written through it

  test_support::WriteFile(link, "not a link");
  WinKeyerSim refused(options);
  EXPECT_FALSE(refused.Ok());
  EXPECT_NE(refused.Error().find("not a symbolic link"), std::string::npos) << refused.Error();
  EXPECT_EQ(test_support::ReadFile(link), "not a link");
  ::unlink(link.c_str());

  // A link that another keyer has taken over since is not removed.
  {
    WinKeyerSim sim(options);
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    ::unlink(link.c_str());
    ASSERT_EQ(::symlink("/dev/pts/other", link.c_str()), 0);
  }
  EXPECT_EQ(LinkTarget(link), "/dev/pts/other");
}

}  // namespace
}  // namespace tonebridge
