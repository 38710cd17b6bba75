// The command server's socket: datagrams read whole and in order, ports it cannot listen on,
// read failures. What the datagrams say to the keyer is the interpreter's tests' concern; here
// the log of a keyer that is not open shows what was read.
#include "server/command_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "keyer/uCWKeying.h"
#include "platform/strict_int.h"
#include "server/facade_keyer.h"
#include "tests/support/loopback_udp.h"

namespace tonebridge {
namespace {

using test_support::BoundPort;
using test_support::TLoopbackPeer;
using test_support::WaitForEvents;

// A server on a free port whose log lines and failures are recorded; Pump() plays the event
// loop.
class CommandServerTest : public testing::Test {
 protected:
  uint16_t StartOnFreePort() {
    EXPECT_EQ(server_.Start("0").ToString(), "OK");
    return BoundPort(server_.Handle());
  }

  // Waits for readability, then calls ReadNow, as the front-ends' loops do, until `count` log
  // lines have been written or nothing more arrives.
  void Pump(size_t count) {
    while (log_.size() < count && server_.Running()) {
      if (!WaitForEvents(server_.Handle(), POLLIN)) return;
      Note(server_.ReadNow());
    }
  }

  void Note(const TStatus& status) {
    if (!status.Ok()) failures_.push_back(status.ToString());
  }

  TCWKeying keyer_;  // never opened
  std::vector<std::string> log_;
  std::vector<std::string> failures_;
  TCommandServer server_{std::make_unique<TFacadeKeyer>(keyer_),
                         [this](const std::string& line) { log_.push_back(line); }};
};

TEST_F(CommandServerTest, MessagesFromTwoSendersArriveWholeAndInOrder) {
  const uint16_t port = StartOnFreePort();
  TLoopbackPeer first;
  TLoopbackPeer second;
  first.SendTo(port, "CQ CQ DE DL1ABC");
  second.SendTo(port, "\033225");
  first.SendTo(port, "TU");
  second.SendTo(port, "5NN 599");
  Pump(4);
  EXPECT_EQ(log_, (std::vector<std::string>{"Sending ...CQ CQ DE DL1ABC", "Setting speed to 25 WPM",
                                            "Sending ...TU", "Sending ...5NN 599"}));
  EXPECT_TRUE(failures_.empty());
}

TEST_F(CommandServerTest, EmptyDatagramIsIgnoredAndTheNextTextIsHandled) {
  const uint16_t port = StartOnFreePort();
  TLoopbackPeer client;
  client.SendTo(port, "");
  client.SendTo(port, "CQ TEST");
  Pump(1);
  EXPECT_EQ(log_, std::vector<std::string>{"Sending ...CQ TEST"});
  EXPECT_TRUE(server_.Running());
  EXPECT_TRUE(failures_.empty());
}

TEST_F(CommandServerTest, BurstOfTenThousandIsHandledInOrderWithNoneLost) {
  const uint16_t port = StartOnFreePort();
  TLoopbackPeer client;
  constexpr int kTotal = 10000;
  constexpr int kQueued = 50;  // datagrams waiting at once, well within the receive queue
  std::vector<std::string> sent;
  for (int i = 0; i < kTotal; ++i) {
    // Lengths vary so that a reused buffer that keeps stale bytes shows.
    const std::string text = std::to_string(i) + std::string(static_cast<size_t>(i % 7), '=');
    sent.push_back("Sending ..." + text);
    client.SendTo(port, text);
    if ((i + 1) % kQueued == 0) Pump(static_cast<size_t>(i + 1));
  }
  Pump(kTotal);
  ASSERT_EQ(log_.size(), sent.size());
  EXPECT_EQ(log_, sent);
}

TEST_F(CommandServerTest, PortInUseFailsWithTheBindTextAndAFreePortStartsLater) {
  const uint16_t port = StartOnFreePort();
  TCWKeying keyer;
  TCommandServer second(std::make_unique<TFacadeKeyer>(keyer), [](const std::string&) {});
  EXPECT_EQ(second.Start(std::to_string(port)).ToString(),
            "Error on bind [98]: Address already in use");
  EXPECT_FALSE(second.Running());
  // Pressed again with a free port, the same server starts.
  EXPECT_EQ(second.Start("0").ToString(), "OK");
  EXPECT_TRUE(second.Running());
}

TEST_F(CommandServerTest, PortTextsThatAreNotAPortBindNothing) {
  const std::pair<std::string, std::string> cases[] = {
      {"70000", "0 to 65535"},  // refused, not wrapped to 4464: the text names the range
      {"-1", "0 to 65535"},
      {"6789 ", "\"6789 \" is an invalid integer"},
      {"port", "\"port\" is an invalid integer"},
      {"", "\"\" is an invalid integer"},
  };
  for (const auto& [text, error] : cases) {
    try {
      (void)server_.Start(text);
      ADD_FAILURE() << "no error for " << text;
    } catch (const EConvertError& e) {
      EXPECT_NE(std::string(e.what()).find(error), std::string::npos) << e.what();
    }
    EXPECT_FALSE(server_.Running()) << text;
  }
  EXPECT_EQ(server_.Start(" \t0").ToString(), "OK");  // blanks before the number are accepted
  EXPECT_TRUE(log_.empty());
}

TEST_F(CommandServerTest, ReadFailureClosesTheSocketAndSaysSo) {
  const uint16_t port = StartOnFreePort();
  TLoopbackPeer client;
  client.SendTo(port, "CQ");
  Pump(1);
  // Put /dev/null in place of the socket: the next read fails with ENOTSOCK.
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  ASSERT_GE(null_fd, 0);
  ASSERT_EQ(::dup2(null_fd, server_.Handle()), server_.Handle());
  ::close(null_fd);
  Note(server_.ReadNow());
  EXPECT_FALSE(server_.Running());
  EXPECT_EQ(failures_, std::vector<std::string>{"Get error [88]: Socket operation on non-socket"});
  EXPECT_EQ(log_, std::vector<std::string>{"Sending ...CQ"});
}

TEST_F(CommandServerTest, StopClosesTheSocketAndFreesThePort) {
  const uint16_t port = StartOnFreePort();
  server_.Stop();
  EXPECT_FALSE(server_.Running());
  EXPECT_EQ(server_.Handle(), -1);
  Note(server_.ReadNow());  // a front-end may still deliver one readable event: nothing happens
  TCWKeying keyer;
  TCommandServer next(std::make_unique<TFacadeKeyer>(keyer), [](const std::string&) {});
  EXPECT_EQ(next.Start(std::to_string(port)).ToString(), "OK");
  EXPECT_TRUE(log_.empty());
  EXPECT_TRUE(failures_.empty());
}

}  // namespace
}  // namespace tonebridge
