#include "server/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/strict_int.h"

namespace tonebridge {
namespace {

constexpr int kWaitMs = 5000;  // upper bound for a datagram to arrive over loopback

uint16_t BoundPort(int fd) {
  sockaddr_in local{};
  socklen_t size = sizeof local;
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size), 0);
  return ntohs(local.sin_port);
}

// A client program: a datagram socket that sends to the listener's port on 127.0.0.1.
class TClient {
 public:
  TClient() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
  ~TClient() { ::close(fd_); }
  void Send(uint16_t port, const std::string& data) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(
        ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
        static_cast<ssize_t>(data.size()));
  }

 private:
  int fd_;
};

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
      pollfd p{listener_.Handle(), POLLIN, 0};
      if (::poll(&p, 1, kWaitMs) != 1) return;
      listener_.ReadOne();
    }
  }

  std::vector<std::string> messages_;
  std::vector<std::string> log_;
  TCommandListener listener_;
};

TEST_F(ListenerTest, MessagesFromTwoSendersArriveWholeAndInOrder) {
  const uint16_t port = StartOnFreePort();
  TClient first;
  TClient second;
  first.Send(port, "CQ CQ DE DL1ABC");
  second.Send(port, "\033225");
  first.Send(port, "TU");
  second.Send(port, "5NN 599");
  Pump(4);
  EXPECT_EQ(messages_, (std::vector<std::string>{"CQ CQ DE DL1ABC", "\033225", "TU", "5NN 599"}));
  EXPECT_TRUE(log_.empty());
}

TEST_F(ListenerTest, EmptyDatagramIsIgnoredAndTheNextTextIsHandled) {
  const uint16_t port = StartOnFreePort();
  TClient client;
  client.Send(port, "");
  client.Send(port, "CQ TEST");
  Pump(1);
  EXPECT_EQ(messages_, std::vector<std::string>{"CQ TEST"});
  EXPECT_TRUE(listener_.Running());
  EXPECT_TRUE(log_.empty());
}

TEST_F(ListenerTest, BurstOfTenThousandIsHandledInOrderWithNoneLost) {
  const uint16_t port = StartOnFreePort();
  TClient client;
  constexpr int kTotal = 10000;
  constexpr int kQueued = 50;  // datagrams waiting at once, well within the receive queue
  std::vector<std::string> sent;
  for (int i = 0; i < kTotal; ++i) {
    // Lengths vary so that a reused buffer that keeps stale bytes shows.
    sent.push_back(std::to_string(i) + std::string(static_cast<size_t>(i % 7), '='));
    client.Send(port, sent.back());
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
  TClient client;
  client.Send(port, "CQ");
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
