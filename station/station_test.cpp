// The station without a front-end: its [Server] policy, its one list of descriptors and
// deadlines driven by a poll loop, and what it reports, in order.
#include "station/station.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "station/options.h"
#include "tests/keyer/winkeyer_test_fixture.h"
#include "tests/support/loopback_udp.h"
#include "tests/support/temp_dir.h"
#include "tools/winkeyer_sim/winkeyer_sim.h"

namespace tonebridge {
namespace {

using namespace std::chrono_literals;
using TKind = TStationReport::TKind;
using test_support::BoundPort;

// A report as one line, so that a test compares the whole sequence at once.
std::string Line(const TStationReport& report) {
  // Each kind shows its own field alone. An end without a reason gives "end 0: " with the blank
  // after the colon.
  switch (report.kind) {
    case TKind::kLogLine:
      return "log: " + report.text;
    case TKind::kServerFailed:
      return "failed: " + report.failure.ToString();
    case TKind::kServerStopped:
      return "stopped";
    case TKind::kKeyerChanged:
      return "keyer: " + std::to_string(static_cast<int>(report.keyer));
    case TKind::kEnd:
      return "end " + std::to_string(report.exit_status) + ": " + report.text;
  }
  return "?";
}

struct TPolicyCase {
  std::string listen;
  std::string allow;
  std::optional<std::string> problem;
};

TEST(ServerPolicy, NamesTheValueThatCannotBeUsedAndKeepsThePolicyThen) {
  // localhost is refused, as the check takes no host names. In a list the item at fault is named
  // by itself, box and not the whole text. /33 exceeds the 32 bits of an address.
  const TPolicyCase cases[] = {
      {"127.0.0.1", "192.168.1.0/24", std::nullopt},
      {"0.0.0.0", "", std::nullopt},
      {"localhost", "", "--listen: 'localhost' is not an IPv4 address"},
      {"127.0.0.1", "10.0.0.1, box", "--allow: 'box' is not an IPv4 address or a.b.c.d/N block"},
      {"127.0.0.1", "10.0.0.0/33",
       "--allow: '10.0.0.0/33' is not an IPv4 address or a.b.c.d/N block"},
  };
  for (const TPolicyCase& c : cases) {
    TServerPolicy policy;
    // No address at all, so it can stand in listen afterwards only if the check left the policy
    // alone.
    policy.listen = "kept";
    const std::optional<std::string> problem =
        CheckServerPolicy(TServerSettings{c.listen, c.allow}, policy, "--listen", "--allow");
    EXPECT_EQ(problem, c.problem) << c.listen << " / " << c.allow;
    EXPECT_EQ(policy.listen, problem ? "kept" : c.listen);
    if (!problem) {
      EXPECT_EQ(policy.allow, c.allow);
    }
  }
}

TEST(ServerPolicy, AFileThatCannotBeReadKeepsTheServerFromStarting) {
  test_support::TTempDir dir;
  const std::string path = dir.File("tonebridge.cfg");
  std::filesystem::create_directory(path);  // exists, and cannot be read as a file
  TServerPolicy policy;
  EXPECT_EQ(LoadServerPolicy(path, policy),
            "Unable to open file \"" + path +
                "\": not a regular file (a directory): the [Server] section cannot be read");
  // listen is good here, so the message must be about allow; it carries no dashes because
  // LoadServerPolicy uses the default names.
  test_support::WriteFile(dir.File("other.cfg"), "[Server]\nlisten = 127.0.0.1\nallow = x\n");
  EXPECT_EQ(LoadServerPolicy(dir.File("other.cfg"), policy),
            "allow: 'x' is not an IPv4 address or a.b.c.d/N block");
}

// All stations of a test write into one reports_, so the reports of two stations stand in a single
// sequence. The stations are locals of the test body and so go before the simulator and the vector
// they use.
class StationTest : public testing::Test {
 protected:
  TStation::TSetup Setup(bool stop_signals = false) {
    TStation::TSetup setup;
    setup.report = [this](const TStationReport& report) { reports_.push_back(Line(report)); };
    setup.keyer = KeyerOnSimulator(sim_);
    setup.stop_signals = stop_signals;
    return setup;
  }

  // The front-end's loop over the station's list until `done`, at most 10 s.
  template <typename Done>
  bool RunUntil(TStation& station, Done done) {
    // done is asked before each poll, so a condition that already holds costs no wait. The 50 ms
    // limit lets it be asked again when no descriptor wakes the loop, and the deadline turns a
    // hang into false.
    const auto give_up = LoopClock::now() + 10s;
    while (!done()) {
      if (LoopClock::now() > give_up) return false;
      PollOnce(station.Loop(), 50ms);
    }
    return true;
  }

  WinKeyerSim sim_;  // outlives the keyer
  std::vector<std::string> reports_;
};

TEST_F(StationTest, ADatagramTravelsThroughTheListToTheKeyer) {
  TStation station(Setup());
  EXPECT_EQ(station.Keyer().KeyType, ktWinKeyer);
  EXPECT_TRUE(station.Keyer().DebugMode);
  ASSERT_TRUE(station.Session().Open(sim_.SlavePath(), [] { return uint16_t{25}; }));
  TServerPolicy policy;
  policy.listen = "127.0.0.1";
  // Port "0" has the system pick a free one, so tests running side by side do not collide.
  ASSERT_TRUE(station.StartServer("0", policy).Ok());
  test_support::SendDatagram(station.Server().Port(), "cq");
  // Text leaves the keyer at the line's pace: the list's timed work sends what waits.
  const std::vector<uint8_t> cq{'C', 'Q'};
  EXPECT_TRUE(RunUntil(station, [&] {
    // The line may also carry bytes that are not this text, so the letters are looked for as a
    // run, wherever they stand. The message was sent as cq and arrives in capitals.
    const std::vector<uint8_t> got = sim_.Received();
    return std::search(got.begin(), got.end(), cq.begin(), cq.end()) != got.end();
  }));
  station.Stop();
  EXPECT_FALSE(station.Keyer().Active);
}

// The first station has a restricted policy and announces, which gives two lines; the second takes
// the default policy unannounced and so logs only the line about being open.
TEST_F(StationTest, AnnouncedStartLogsThePortAndTheSendersBeforeTheOpenServerLine) {
  TStation station(Setup());
  TServerPolicy local;
  ASSERT_FALSE(CheckServerPolicy(TServerSettings{"127.0.0.1", "127.0.0.1"}, local));
  ASSERT_TRUE(station.StartServer("0", local, true).Ok());
  const std::string port = std::to_string(station.Server().Port());
  TStation open(Setup());
  ASSERT_TRUE(open.StartServer("0", TServerPolicy{}).Ok());
  EXPECT_EQ(reports_, (std::vector<std::string>{
                          "log: Server is running on UDP port " + port + " at 127.0.0.1",
                          "log: Taking messages only from 127.0.0.1",
                          "log: " + *OpenServerLine("0.0.0.0", TAllowList()),
                      }));
}

TEST_F(StationTest, ABindThatFailsIsReportedAndGivenBack) {
  TStation first(Setup());
  TServerPolicy policy;
  policy.listen = "127.0.0.1";
  ASSERT_TRUE(first.StartServer("0", policy).Ok());
  // Drops what the first start may have logged, so that the failure must be the only report left.
  reports_.clear();
  TStation second(Setup());
  // The first station still holds this port on the same address, so the bind cannot succeed.
  const TStatus started = second.StartServer(std::to_string(first.Server().Port()), policy);
  EXPECT_FALSE(started.Ok());
  EXPECT_EQ(reports_, std::vector<std::string>{"failed: " + started.ToString()});
}

TEST_F(StationTest, AReadFailureThatClosesTheSocketIsReportedThenLoggedThenTheServerStops) {
  TStation station(Setup());
  TServerPolicy policy;
  policy.listen = "127.0.0.1";
  ASSERT_TRUE(station.StartServer("0", policy).Ok());
  reports_.clear();
  // Something that is not a socket takes the listener's descriptor: every read of it fails.
  const int not_a_socket = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // dup3 closes the socket and puts /dev/null under the same number, so the server goes on reading
  // a descriptor that is no longer a socket. /dev/null polls as readable at once, which starts the
  // read.
  ASSERT_GE(::dup3(not_a_socket, station.Server().Handle(), O_CLOEXEC), 0);
  ::close(not_a_socket);
  // Stopping at the first report is enough: all three come from one ServerReadable call, within
  // one poll.
  EXPECT_TRUE(RunUntil(station, [&] { return !reports_.empty(); }));
  EXPECT_EQ(reports_, (std::vector<std::string>{
                          "failed: Get error [88]: Socket operation on non-socket",
                          "log: Server is NOT running",
                          "stopped",
                      }));
  EXPECT_EQ(station.Server().Handle(), -1) << "nothing is watched any more";
}

TEST_F(StationTest, ForwardingToItsOwnCommandPortEndsTheStation) {
  TStation station(Setup());
  ASSERT_TRUE(station.StartServer("0", TServerPolicy{}).Ok());
  const uint16_t port = station.Server().Port();
  reports_.clear();
  station.Forward(TForwardDestination{"127.0.0.1", std::to_string(port), port}, 30);
  EXPECT_EQ(reports_, std::vector<std::string>{
                          "end 2: --forward 127.0.0.1:" + std::to_string(port) +
                          " is this program's own command port: it would loop for ever"});
  EXPECT_FALSE(station.Keyer().Active);
}

TEST_F(StationTest, ForwardingToADottedAddressOpensTheDaemonsSocketAtOnce) {
  test_support::TLoopbackPeer daemon;
  TStation station(Setup());
  ASSERT_TRUE(station.StartServer("0", TServerPolicy{}).Ok());
  reports_.clear();
  const std::string port = std::to_string(daemon.port());
  // The address is this machine's own here too, but the daemon's port differs from the station's,
  // so it is no loop.
  station.Forward(TForwardDestination{"127.0.0.1", port, daemon.port()}, 30);
  EXPECT_EQ(reports_,
            std::vector<std::string>{"log: Forwarding to the cwdaemon at 127.0.0.1:" + port});
  EXPECT_TRUE(station.Keyer().Active);
  EXPECT_EQ(station.Keyer().KeyType, ktCWdaemon);
  station.Stop();
}

TEST_F(StationTest, AStopSignalEndsTheStationThatWatchesThem) {
  TStation station(Setup(true));
  // The station must exist first: SIGTERM would otherwise take its default action and end the test
  // program.
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  EXPECT_TRUE(RunUntil(station, [&] { return !reports_.empty(); }));
  EXPECT_EQ(reports_, std::vector<std::string>{"end 0: "});
}

TEST_F(StationTest, AStationOverAKeyerItWasGivenLeavesItsHooksAlone) {
  const std::unique_ptr<TCWKeying> owned = KeyerOnSimulator(sim_);
  TCWKeying& keyer = *owned;
  bool reported = false;
  keyer.OnReport = [&](const TKeyerReport&) { reported = true; };
  {
    // The inner scope ends the station before the hook is checked, so its destructor is covered as
    // well as its constructor.
    TStation station(keyer, true);
    EXPECT_FALSE(keyer.DebugMode) << "its tracing as it was";
    ASSERT_TRUE(station.Server().Start("0", "127.0.0.1").Ok());
  }
  // ASSERT, since calling an emptied hook would throw.
  ASSERT_TRUE(keyer.OnReport);
  keyer.OnReport(TKeyerReport{});
  EXPECT_TRUE(reported);
}

}  // namespace
}  // namespace tonebridge
