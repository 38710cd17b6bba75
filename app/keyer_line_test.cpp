// The window with a keyer like the real one on its line: a keyer that vanishes while it keys is
// shown offline at once and opened again when it comes back; a keyer stuck in XOFF freezes
// nothing, and Quit still sends it the host close.
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <algorithm>

#include "server/command_server.h"
#include "tests/app/window_fixture.h"
#include "tools/winkeyer_sim/winkeyer_sim.h"

namespace tonebridge {
namespace {

using namespace std::chrono_literals;

class KeyerLineTest : public WindowTest {
 protected:
  // The window with the server started and the keyer opened on `sim`'s link.
  TfrmMain& Start(WinKeyerSim& sim) {
    keyer_sim_ = &sim;
    TfrmMain& w = Show();
    w.edtDev->setText(QString::fromStdString(sim.LinkPath()));
    w.edtSpeed->setText("40");
    w.edtPort->setText("0");
    w.btnServer->click();
    w.btnOpenKeyer->click();
    port_ = BoundPort(w.udp->Handle());
    return w;
  }
  bool Logged(const std::string& line) const {
    const std::vector<std::string> log = Log();
    return std::find(log.begin(), log.end(), line) != log.end();
  }
  // The log lines from the last that starts with `first` on.
  std::vector<std::string> LogFrom(const std::string& first) const {
    const std::vector<std::string> log = Log();
    auto at = std::find_if(log.rbegin(), log.rend(),
                           [&](const std::string& line) { return line.rfind(first, 0) == 0; });
    return {at == log.rend() ? log.end() : std::prev(at.base()), log.end()};
  }

  uint16_t port_ = 0;
};

WinKeyerSimOptions RealisticOn(const std::string& link) {
  WinKeyerSimOptions options;
  options.link_path = link;
  options.realistic = true;
  options.time_scale = 0.05;
  return options;
}

TEST_F(KeyerLineTest, KeyerThatVanishesWhileKeyingIsOfflineAtOnceAndBackWhenPluggedIn) {
  WinKeyerSim sim(RealisticOn(dir_.File("winkeyer")));
  ASSERT_TRUE(sim.Ok()) << sim.Error();
  TfrmMain& w = Start(sim);
  ASSERT_TRUE(w.KeyerOpen);
  SendDatagram(port_, "cq test de n0call n0call n0call test k");
  ASSERT_TRUE(WaitUntil([&] { return sim.KeyedText().size() >= 3; }, 10s));

  sim.Unplug();  // the cable is pulled while text still waits for the line
  ASSERT_TRUE(WaitUntil([&] { return w.lblCWInfo->text() == "Keyer is NOT online"; }, 5s));
  EXPECT_FALSE(w.KeyerOpen);
  EXPECT_EQ(w.btnOpenKeyer->text(), "Open keyer");
  const std::vector<std::string> lost = LogFrom("Keyer is NOT online");
  ASSERT_EQ(lost.size(), 3u) << "the lines of the loss, and no more";
  EXPECT_EQ(lost[1], "Error: (5) I/O error");
  EXPECT_EQ(lost[2].rfind("Not keyed: ", 0), 0u) << lost[2];
  EXPECT_EQ(lost[2].substr(lost[2].size() - 11), " characters");

  // While the keyer is away, messages are logged as usual and counted as not keyed.
  SendDatagram(port_, "tu");
  ASSERT_TRUE(WaitUntil([&] { return Logged("Not keyed: 2 characters"); }, 5s));
  EXPECT_TRUE(Logged("Sending ...tu"));

  // Plugged in again: opened as the button would, with the field's speed.
  sim.Clear();
  ASSERT_TRUE(sim.Plug());
  ASSERT_TRUE(WaitUntil([&] { return w.lblCWInfo->text() == "Keyer is online"; }, 10s));
  EXPECT_TRUE(w.KeyerOpen);
  EXPECT_EQ(w.btnOpenKeyer->text(), "Close keyer");
  const std::vector<std::string> back = LogFrom("Keyer is online");
  EXPECT_EQ(back, (std::vector<std::string>{"Keyer is online", "Firmware version: 23"}));
  ASSERT_TRUE(WaitUntil(
      [&] {
        return sim.WaitFor({0x02, 40}, 0ms);
      },
      5s))
      << "the speed field's speed";
  const size_t keyed = sim.KeyedText().size();
  SendDatagram(port_, "e");
  ASSERT_TRUE(WaitUntil([&] { return sim.KeyedText().size() > keyed; }, 10s));
  EXPECT_EQ(sim.KeyedText().back(), 'E') << "the next text is keyed; nothing lost is replayed";
}

TEST_F(KeyerLineTest, QuitWithTheKeyerStuckInXoffSendsTheHostCloseAndEnds) {
  WinKeyerSim sim(RealisticOn(dir_.File("winkeyer")));
  ASSERT_TRUE(sim.Ok()) << sim.Error();
  sim.HoldKeying(true);  // the keyer keys nothing: its buffer only fills
  TfrmMain& w = Start(sim);
  ASSERT_TRUE(w.KeyerOpen);
  SendDatagram(port_, std::string(300, 'e'));
  ASSERT_TRUE(WaitUntil([&] { return (sim.Status() & kWinKeyerXoff) != 0; }, 20s));
  ASSERT_TRUE(WaitUntil([&] { return w.CWKeyer->Deadline().has_value(); }, 5s))
      << "text waits in Tonebridge";
  // Meanwhile the window answers: its event loop turns, and nothing waits on the keyer.
  EXPECT_FALSE(WaitUntil([] { return false; }, 200ms));

  w.btnServer->click();  // Quit
  EXPECT_FALSE(w.isVisible());
  EXPECT_EQ(sim.LostBytes(), 0u);
  ASSERT_TRUE(sim.WaitFor({0x00, 0x03}, 5s)) << "the host close is not held by XOFF";
}

}  // namespace
}  // namespace tonebridge
