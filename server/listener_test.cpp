#include "server/listener.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/strict_int.h"
#include "tests/support/loopback_udp.h"

namespace tonebridge {
namespace {

using test_support::BoundPort;
using test_support::TLoopbackPeer;
using test_support::WaitForEvents;

// A listener on a free port whose messages and error lines are recorded; Pump() plays the
// event loop.
class ListenerTest : public testing::Test {
 protected:
  ListenerTest()
      : listener_([this](std::string_view m) { messages_.emplace_back(m); },
                  [this](const std::string& line) { log_.push_back(line); }) {}

  uint16_t StartOnFreePort() {
    EXPECT_TRUE(listener_.Start("0"));
    return BoundPort(listener_.Handle());
  }

  // Waits for readability, then calls ReadOne, as the window's event loop does, until `count`
  // messages have been handed on or nothing more arrives.
  void Pump(size_t count) {
    while (messages_.size() < count && listener_.Running()) {
      if (!WaitForEvents(listener_.Handle(), POLLIN)) return;
      listener_.ReadOne();
    }
  }

  std::vector<std::string> messages_;
  std::vector<std::string> log_;
  TCommandListener listener_;
};

TEST_F(ListenerTest, MessagesFromTwoSendersArriveWholeAndInOrder) {
  const uint16_t port = StartOnFreePort();
  TLoopbackPeer first;
  TLoopbackPeer second;
  first.SendTo(port, "CQ CQ DE DL1ABC");
  second.SendTo(port, "\033225");
  first.SendTo(port, "TU");
  second.SendTo(port, "5NN 599");
  Pump(4);
  EXPECT_EQ(messages_, (std::vector<std::string>{"CQ CQ DE DL1ABC", "\033225", "TU", "5NN 599"}));
  EXPECT_TRUE(log_.empty());
}

TEST_F(ListenerTest, EmptyDatagramIsIgnoredAndTheNextTextIsHandled) {
  const uint16_t port = StartOnFreePort();
  TLoopbackPeer client;
  client.SendTo(port, "");
  client.SendTo(port, "CQ TEST");
  Pump(1);
  EXPECT_EQ(messages_, std::vector<std::string>{"CQ TEST"});
  EXPECT_TRUE(listener_.Running());
  EXPECT_TRUE(log_.empty());
}

TEST_F(ListenerTest, BurstOfTenThousandIsHandledInOrderWithNoneLost) {
  const uint16_t port = StartOnFreePort();
  TLoopbackPeer client;
  constexpr int kTotal = 10000;
  constexpr int kQueued = 50;  // datagrams waiting at once, well within the receive queue
  std::vector<std::string> sent;
  for (int i = 0; i < kTotal; ++i) {
    // Lengths vary so that a reused buffer that keeps stale bytes shows.
    sent.push_back(std::to_string(i) + std::string(static_cast<size_t>(i % 7), '='));
    client.SendTo(port, sent.back());
    if ((i + 1) % kQueued == 0) Pump(static_cast<size_t>(i + 1));
  }
  Pump(kTotal);
  ASSERT_EQ(messages_.size(), sent.size());
  EXPECT_EQ(messages_, sent);
}

TEST_F(ListenerTest, PortInUseGivesTheBindTextOnStandardOutputAndInTheLog) {
  const uint16_t port = StartOnFreePort();
  std::vector<std::string> window_log;
  TCommandListener second([](std::string_view) {},
                          [&](const std::string& line) {
                            ReportListenerError(
                                line, [&](const std::string& l) { window_log.push_back(l); });
                          });
  testing::internal::CaptureStdout();
  const bool started = second.Start(std::to_string(port));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(started);
  EXPECT_FALSE(second.Running());
  EXPECT_EQ(out, "Error on bind [98]: Address already in use\n");
  EXPECT_EQ(window_log, std::vector<std::string>{"Error on bind [98]: Address already in use"});
  // Pressed again with a free port, the same listener starts.
  EXPECT_TRUE(second.Start("0"));
  EXPECT_TRUE(second.Running());
}

TEST_F(ListenerTest, PortTextsThatAreNotAPortBindNothing) {
  const std::pair<std::string, std::string> cases[] = {
      {"70000", "0 to 65535"},  // refused, not wrapped to 4464: the text names the range
      {"-1", "0 to 65535"},
      {"6789 ", "\"6789 \" is an invalid integer"},
      {"port", "\"port\" is an invalid integer"},
      {"", "\"\" is an invalid integer"},
  };
  for (const auto& [text, error] : cases) {
    try {
      listener_.Start(text);
      ADD_FAILURE() << "no error for " << text;
    } catch (const EConvertError& e) {
      EXPECT_NE(std::string(e.what()).find(error), std::string::npos) << e.what();
    }
    EXPECT_FALSE(listener_.Running()) << text;
  }
  EXPECT_TRUE(listener_.Start(" \t0"));  // blanks before the number are accepted
  EXPECT_TRUE(log_.empty());
}

TEST_F(ListenerTest, ReadFailureClosesTheSocketAndSaysSo) {
  const uint16_t port = StartOnFreePort();
  TLoopbackPeer client;
  client.SendTo(port, "CQ");
  Pump(1);
  // Put /dev/null in place of the socket: the next read fails with ENOTSOCK.
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  ASSERT_GE(null_fd, 0);
  ASSERT_EQ(::dup2(null_fd, listener_.Handle()), listener_.Handle());
  ::close(null_fd);
  listener_.ReadOne();
  EXPECT_FALSE(listener_.Running());
  EXPECT_EQ(log_, std::vector<std::string>{"Get error [88]: Socket operation on non-socket"});
  EXPECT_EQ(messages_, std::vector<std::string>{"CQ"});
}

TEST_F(ListenerTest, StopClosesTheSocketAndFreesThePort) {
  const uint16_t port = StartOnFreePort();
  listener_.Stop();
  EXPECT_FALSE(listener_.Running());
  EXPECT_EQ(listener_.Handle(), -1);
  listener_.ReadOne();  // the window may still deliver one readable event: nothing happens
  TCommandListener next([](std::string_view) {}, [](const std::string&) {});
  EXPECT_TRUE(next.Start(std::to_string(port)));
  EXPECT_TRUE(messages_.empty());
  EXPECT_TRUE(log_.empty());
}

}  // namespace
}  // namespace tonebridge
