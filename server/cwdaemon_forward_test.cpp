// The cwdaemon dialect while forwarding to a cwdaemon: each message goes on as it came, in one
// datagram, except the requests that would stop the daemon or change its device.
#include <gtest/gtest.h>

#include <string>

#include "keyer/uCWKeying.h"
#include "server/command_server.h"
#include "tests/support/loopback_udp.h"

namespace tonebridge {
namespace {

TEST(CwdaemonForward, EachMessageGoesOnAsItCame) {
  test_support::TLoopbackPeer daemon;
  TCWKeying keyer;
  keyer.KeyType = ktCWdaemon;
  keyer.Device = "127.0.0.1";
  keyer.Port = std::to_string(daemon.port());
  keyer.SetSpeed(24);
  keyer.Open();
  ASSERT_TRUE(keyer.Active);
  ASSERT_EQ(daemon.Receive(),
            "\x1b"
            "224");  // the open's speed

  std::vector<std::string> log;
  TCommandServer server(keyer, [&](const std::string& line) { log.push_back(line); });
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

}  // namespace
}  // namespace tonebridge
