// The cwdaemon dialect while forwarding to a cwdaemon: each message goes on as it came, in one
// datagram, except the requests that would stop the daemon or change its device; a message that
// cannot go is not keyed and the next one goes on a new socket; only the daemon is heard back.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>
#include <vector>

#include "keyer/uCWKeying.h"
#include "server/command_server.h"
#include "server/facade_keyer.h"
#include "server/sender_filter.h"
#include "tests/support/fd_wait.h"
#include "tests/support/loopback_udp.h"

namespace tonebridge {
namespace {

// The keyer as the headless program sets it up to forward to `daemon`; not opened yet.
void AimAt(TCWKeying& keyer, const test_support::TLoopbackPeer& daemon) {
  keyer.KeyType = ktCWdaemon;
  keyer.Device = "127.0.0.1";
  keyer.Port = std::to_string(daemon.port());
}

TEST(CwdaemonForward, EachMessageGoesOnAsItCame) {
  test_support::TLoopbackPeer daemon;
  TCWKeying keyer;
  AimAt(keyer, daemon);
  keyer.SetSpeed(24);
  keyer.Open();
  ASSERT_TRUE(keyer.Active);
  ASSERT_EQ(daemon.Receive(),
            "\x1b"
            "224");  // the open's speed

  std::vector<std::string> log;
  TCommandServer server(std::make_unique<TFacadeKeyer>(keyer),
                        [&](const std::string& line) { log.push_back(line); });
  server.SetDialect(TDialect::kCwdaemon);
  const std::string messages[] = {"cq+tu <", "e^x",
                                  "\x1b"
                                  "c2",
                                  "\x1b"
                                  "hcat",
                                  "\x1b"
                                  "261"};
  for (const std::string& message : messages) {
    server.Interpret(message);
    EXPECT_EQ(daemon.Receive(), message);
  }
  // Not forwarded: the next datagram is the message after them.
  server.Interpret(
      "\x1b"
      "5");
  server.Interpret(
      "\x1b"
      "8/dev/ttyS0");
  server.Interpret("k");
  EXPECT_EQ(daemon.Receive(), "k");
  EXPECT_EQ(keyer.Speed, 24);
  EXPECT_EQ(log, (std::vector<std::string>{
                     "Sending ...cq+tu <", "Sending ...e", "Tuning for 2 s",
                     "A reply is asked for after the next text",
                     "Refused speed \"61\": a whole number 4 to 60 is accepted",
                     "Ignored a request to end the program (ESC 5)",
                     "Ignored a request to change the keying device (ESC 8)", "Sending ...k"}));
}

// Everything `peer` has been sent so far, with whether it came from `port`.
std::vector<std::string> Drain(const test_support::TLoopbackPeer& peer, uint16_t port) {
  std::vector<std::string> got;
  while (const std::optional<test_support::TDatagram> datagram = peer.Next(0)) {
    got.push_back(datagram->bytes + (datagram->source_port == port ? "" : " (another port)"));
  }
  return got;
}

// A server in the cwdaemon dialect on 127.0.0.1, forwarding to `daemon` (the open's speed taken).
class CwdaemonForwardServer : public testing::Test {
 protected:
  void SetUp() override {
    AimAt(keyer, daemon);
    keyer.Open();
    ASSERT_TRUE(keyer.Active);
    ASSERT_TRUE(daemon.Next().has_value());  // the open's speed
    ASSERT_TRUE(server.Start("0", "127.0.0.1").Ok());
    server.SetDialect(TDialect::kCwdaemon);
  }

  test_support::TLoopbackPeer daemon;
  TCWKeying keyer;
  TCommandServer server{std::make_unique<TFacadeKeyer>(keyer), [](const std::string&) {}};
};

TEST_F(CwdaemonForwardServer, TheDaemonsRepliesGoToTheClientThatAskedLast) {
  const test_support::TLoopbackPeer a;
  const test_support::TLoopbackPeer b;

  // `client` sends `message`, and the server forwards it; gives the port it came from.
  const auto ask = [&](const test_support::TLoopbackPeer& client, const std::string& message) {
    client.SendTo(server.Port(), message);
    EXPECT_TRUE(test_support::WaitForEvents(server.Handle(), POLLIN));
    EXPECT_TRUE(server.ReadNow().Ok());
    const std::optional<test_support::TDatagram> forwarded = daemon.Next();
    EXPECT_TRUE(forwarded.has_value());
    if (!forwarded) return uint16_t{0};
    EXPECT_EQ(forwarded->bytes, message);
    return forwarded->source_port;
  };
  // The daemon sends `reply` to `port`, and the server reads it.
  const auto answer = [&](uint16_t port, const std::string& reply) {
    daemon.SendTo(port, reply);
    ASSERT_TRUE(test_support::WaitForEvents(keyer.Handle(), POLLIN));
    keyer.ReadNow();
  };

  answer(ask(a, "\x1bhcat"), "hcat\r\n");
  answer(ask(b, "e"), "break\r\n");  // plain text asks for nothing: still a's
  EXPECT_EQ(Drain(a, server.Port()), (std::vector<std::string>{"hcat\r\n", "break\r\n"}));
  answer(ask(b, "ee^"), "ee\r\n");
  EXPECT_EQ(Drain(b, server.Port()), std::vector<std::string>{"ee\r\n"});
  // Not passed on to a sender that is no longer allowed.
  const uint16_t forwarder = ask(a, "\x1bhnot");
  server.SetAllowed(TAllowList::Parse("192.0.2.0/24"));
  answer(forwarder, "hnot\r\n");
  server.SetAllowed(TAllowList::Parse("127.0.0.1"));
  answer(ask(a, "\x1bhyes"), "hyes\r\n");
  EXPECT_EQ(Drain(a, server.Port()), std::vector<std::string>{"hyes\r\n"});
  EXPECT_EQ(Drain(b, server.Port()), std::vector<std::string>{});
}

// What the system says to a send while there is no route to the daemon.
ssize_t UnreachableSendTo(int, const void*, size_t, int, const sockaddr*, socklen_t) {
  errno = ENETUNREACH;
  return -1;
}

int UnreachableConnect(int, const sockaddr*, socklen_t) {
  errno = ENETUNREACH;
  return -1;
}

TEST(CwdaemonForward, AMessageThatCannotGoIsNotKeyedAndTheNextGoesOnANewSocket) {
  test_support::TLoopbackPeer daemon;
  TCWKeying keyer;
  AimAt(keyer, daemon);
  // No route at the open: the keyer is open all the same, and the speed waits for the route.
  keyer.UDP.Sys.Connect = UnreachableConnect;
  keyer.Open();
  ASSERT_TRUE(keyer.Active);
  keyer.UDP.Sys.Connect = ::connect;
  std::vector<std::string> log;
  TCommandServer server(std::make_unique<TFacadeKeyer>(keyer),
                        [&](const std::string& line) { log.push_back(line); });
  server.SetDialect(TDialect::kCwdaemon);
  server.Interpret("qrl?");
  uint16_t first = 0;
  EXPECT_EQ(daemon.Receive(&first), "qrl?");

  // The route goes away for one message, and comes back.
  keyer.UDP.Sys.SendTo = UnreachableSendTo;
  server.Interpret("cq+ ~de^");
  keyer.UDP.Sys.SendTo = ::sendto;
  server.Interpret(
      "\x1b"
      "4");
  server.Interpret("tu");
  uint16_t second = 0;
  EXPECT_EQ(daemon.Receive(&second),
            "\x1b"
            "4");
  EXPECT_EQ(daemon.Receive(), "tu");
  EXPECT_NE(second, first) << "the message after the error did not go on a new socket";
  EXPECT_EQ(log, (std::vector<std::string>{"Sending ...qrl?", "Sending ...cq+ ~de",
                                           "Not keyed: 5 characters", "Sending stopped",
                                           "Sending ...tu"}));
}

TEST_F(CwdaemonForwardServer, OnlyTheDaemonsDatagramsComeBack) {
  const test_support::TLoopbackPeer client;
  const test_support::TLoopbackPeer stranger;
  client.SendTo(server.Port(), "\x1bhcat");
  ASSERT_TRUE(test_support::WaitForEvents(server.Handle(), POLLIN));
  ASSERT_TRUE(server.ReadNow().Ok());
  uint16_t forwarder = 0;
  ASSERT_EQ(daemon.Receive(&forwarder), "\x1bhcat");

  // A stranger who learnt the forwarding port sends first; loopback delivers in the call.
  stranger.SendTo(forwarder, "hforged\r\n");
  daemon.SendTo(forwarder, "hcat\r\n");
  ASSERT_TRUE(test_support::WaitForEvents(keyer.Handle(), POLLIN));
  for (int i = 0; i < 2; ++i) keyer.ReadNow();
  EXPECT_EQ(Drain(client, server.Port()), std::vector<std::string>{"hcat\r\n"});
}

}  // namespace
}  // namespace tonebridge
