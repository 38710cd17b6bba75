// The command server and the WinKeyer backend together, without a window: a datagram to the
// listener comes out of the serial line as keyer bytes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "keyer/uCWKeying.h"
#include "server/command_server.h"
#include "server/facade_keyer.h"
#include "tests/keyer/keyer_text.h"
#include "tests/keyer/winkeyer_test_fixture.h"
#include "tests/support/loopback_udp.h"
#include "tools/winkeyer_sim/winkeyer_sim.h"

namespace tonebridge {
namespace {

constexpr auto kWait = std::chrono::seconds(5);

class WholeChainTest : public testing::Test {
 protected:
  WholeChainTest() : server_(std::make_unique<TFacadeKeyer>(keyer_), log_sink_) {}

  void SetUp() override {
    ASSERT_TRUE(sim_.Ok()) << sim_.Error();
    keyer_.Device = sim_.SlavePath();
    keyer_.Open();
    ASSERT_TRUE(keyer_.Active) << keyer_.ErrorCode << " " << keyer_.ErrorDesc;
    // Every byte of the open has arrived before the test's own bytes are looked at.
    ASSERT_TRUE(sim_.WaitFor(OpenBytes(0), kWait));
    sim_.Clear();
    ASSERT_EQ(server_.Start("0").ToString(), "OK");
    port_ = test_support::BoundPort(server_.Handle());
    ASSERT_NE(port_, 0);
  }

  // A client program sends `message`; the front-end's event loop hands it to the server.
  void Deliver(const std::string& message) {
    ASSERT_NO_FATAL_FAILURE(test_support::SendDatagram(port_, message));
    ASSERT_TRUE(test_support::WaitForEvents(server_.Handle(), POLLIN));
    EXPECT_EQ(server_.ReadNow().ToString(), "OK");
  }

  WinKeyerSim sim_;
  TCWKeying keyer_{std::make_unique<TSerialPort>(), SimulatorTime(sim_)};
  std::vector<std::string> log_;
  LogSink log_sink_ = [this](const std::string& line) { log_.push_back(line); };
  TCommandServer server_;
  uint16_t port_ = 0;
};

TEST_F(WholeChainTest, TextWithASpeedStepReachesTheKeyerUpperCased) {
  Deliver("\033220");  // speed 20: 02 14
  ASSERT_TRUE(sim_.WaitFor({0x02, 0x14}, kWait));
  sim_.Clear();
  Deliver("cq+tu");
  test_support::SendWaitingText(keyer_);  // the text leaves at the line's pace
  ASSERT_TRUE(sim_.WaitForBytes(6, kWait));
  // The '+' steps 20 up to 25 (0x19) as a buffered speed change inside the text.
  EXPECT_EQ(sim_.Received(), (std::vector<uint8_t>{0x43, 0x51, 0x1C, 0x19, 0x54, 0x55}));
  EXPECT_EQ(keyer_.Speed, 25);
  EXPECT_EQ(log_, (std::vector<std::string>{"Setting speed to 20 WPM", "Sending ...cq+tu"}));
}

TEST_F(WholeChainTest, AbortClearsTheKeyerBuffer) {
  Deliver("CQ\x1b");  // the ESC ends the text
  Deliver("\0334");
  ASSERT_TRUE(sim_.WaitFor({0x0A}, kWait));
  // The clear-buffer command goes at once: it ends what the keyer gets, and the text before it
  // is what had been written of "CQ" (at least its first letter, which a quiet line takes at
  // once); the rest was dropped with the abort.
  std::vector<uint8_t> text = sim_.Received();
  ASSERT_EQ(text.back(), 0x0A);
  text.pop_back();
  EXPECT_FALSE(text.empty());
  EXPECT_TRUE(test_support::IsUnitPrefix(text, {0x43, 0x51})) << HexBytes(sim_.Received());
  EXPECT_EQ(keyer_.Deadline(), std::nullopt) << "nothing waits after the abort";
  EXPECT_EQ(log_, (std::vector<std::string>{"Sending ...CQ", "Sending stopped"}));
}

// Sends `message` from a socket bound to `source` (any 127/8 address binds without set-up) to
// `destination`:`port`.
void SendFrom(const char* source, const char* destination, uint16_t port,
              const std::string& message) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &local.sin_addr);
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local), 0) << source;
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  ::inet_pton(AF_INET, destination, &remote.sin_addr);
  EXPECT_EQ(::sendto(fd, message.data(), message.size(), 0,
                     reinterpret_cast<const sockaddr*>(&remote), sizeof remote),
            static_cast<ssize_t>(message.size()));
  ::close(fd);
}

// Whatever waits on the server's socket is read and handed on, until `marker` (sent last, from
// an allowed sender) has gone through: everything sent before it has been seen by then.
void ReadThroughMarker(TCommandServer& server, const std::vector<std::string>& log,
                       const std::string& marker_line) {
  while (log.empty() || log.back() != marker_line) {
    ASSERT_TRUE(test_support::WaitForEvents(server.Handle(), POLLIN)) << "no " << marker_line;
    EXPECT_EQ(server.ReadNow().ToString(), "OK");
  }
}

TEST_F(WholeChainTest, ASenderOutsideTheAllowListNeverReachesTheKeyerAndIsLoggedOnce) {
  server_.SetAllowed(TAllowList::Parse("127.0.0.1, 192.0.2.0/24"));
  SendFrom("127.0.0.2", "127.0.0.1", port_, "EE");
  SendFrom("127.0.0.2", "127.0.0.1", port_, "\033210");
  SendFrom("127.0.0.2", "127.0.0.1", port_, "\0334");
  SendFrom("127.0.0.1", "127.0.0.1", port_, "T");
  ASSERT_NO_FATAL_FAILURE(ReadThroughMarker(server_, log_, "Sending ...T"));
  test_support::SendWaitingText(keyer_);
  ASSERT_TRUE(sim_.WaitForBytes(1, kWait));
  EXPECT_EQ(sim_.Received(), (std::vector<uint8_t>{0x54})) << "only the allowed sender's T";
  EXPECT_EQ(keyer_.Speed, 0) << "the speed message was not taken";
  EXPECT_EQ(log_, (std::vector<std::string>{"Ignored a message from 127.0.0.2: not allowed",
                                            "Sending ...T"}));
}

TEST_F(WholeChainTest, AListenAddressTakesOnlyDatagramsSentToIt) {
  // Bound to every address, as by default, a datagram to 127.0.0.2 arrives ...
  SendFrom("127.0.0.1", "127.0.0.2", port_, "E");
  SendFrom("127.0.0.1", "127.0.0.1", port_, "T");
  ASSERT_NO_FATAL_FAILURE(ReadThroughMarker(server_, log_, "Sending ...T"));
  EXPECT_EQ(log_, (std::vector<std::string>{"Sending ...E", "Sending ...T"}));
  log_.clear();
  // ... bound to 127.0.0.1, it does not: the station is local to that address.
  ASSERT_EQ(server_.Start(std::to_string(port_), "127.0.0.1").ToString(), "OK");
  SendFrom("127.0.0.1", "127.0.0.2", port_, "I");
  SendFrom("127.0.0.1", "127.0.0.1", port_, "M");
  ASSERT_NO_FATAL_FAILURE(ReadThroughMarker(server_, log_, "Sending ...M"));
  EXPECT_EQ(log_, (std::vector<std::string>{"Sending ...M"}));
}

TEST(FacadeKeyer, ClosedKeyerStillTakesTheSpeedAndTheLogStillSaysSo) {
  TCWKeying keyer;  // never opened
  std::vector<std::string> log;
  const LogSink sink = [&](const std::string& line) { log.push_back(line); };
  TCommandServer server(std::make_unique<TFacadeKeyer>(keyer), sink);
  server.Interpret("\033235");
  server.Interpret("CQ");
  server.Interpret("\0334");
  EXPECT_EQ(keyer.Speed, 35);
  EXPECT_FALSE(keyer.Active);
  EXPECT_EQ(log, (std::vector<std::string>{"Setting speed to 35 WPM", "Sending ...CQ",
                                           "Sending stopped"}));
}

}  // namespace
}  // namespace tonebridge
