// The cwdaemon backend seen from the wire: a loopback receiver stands in for the daemon and
// every datagram the facade sends is compared byte for byte.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "keyer/uCWKeying.h"
#include "platform/strict_int.h"
#include "tests/support/loopback_udp.h"

namespace tonebridge {
namespace {

using namespace std::string_literals;

const std::string kMarker = "--end-of-case--";

std::string Hex(const std::string& bytes) {
  std::string out;
  char buf[4];
  for (const unsigned char c : bytes) {
    std::snprintf(buf, sizeof buf, "%02X ", c);
    out += buf;
  }
  if (!out.empty()) out.pop_back();
  return out;
}

std::string Speed(const std::string& digits) {
  return "\x1b"s + "2" + digits;
}

using Datagram = test_support::TDatagram;

// A UDP socket on 127.0.0.1 at a port the system picks, standing in for the daemon; reads what
// arrives, waiting a bounded time for each datagram.
class LoopbackReceiver {
 public:
  uint16_t port() const { return receiver_.port(); }

  std::optional<Datagram> Next() { return receiver_.Next(); }

  // The next `count` datagrams; fewer when the wait runs out.
  std::vector<Datagram> Take(size_t count) {
    std::vector<Datagram> got;
    while (got.size() < count) {
      auto d = Next();
      if (!d) break;
      got.push_back(*d);
    }
    return got;
  }

  // Sends a marker from a socket of the test's own; when it is the next datagram to arrive,
  // nothing else was sent to this port before it.
  void ExpectNothingPending() {
    ASSERT_NO_FATAL_FAILURE(sender_.SendTo(port(), kMarker));
    auto d = Next();
    ASSERT_TRUE(d.has_value()) << "the marker did not arrive";
    EXPECT_EQ(Hex(d->bytes), Hex(kMarker)) << "an unexpected datagram arrived";
    while (d && d->bytes != kMarker) d = Next();  // leave the receiver clean for the next case
  }

 private:
  test_support::TLoopbackPeer receiver_;
  test_support::TLoopbackPeer sender_;
};

std::vector<std::string> Hexes(const std::vector<Datagram>& datagrams) {
  std::vector<std::string> out;
  for (const auto& d : datagrams) out.push_back(Hex(d.bytes));
  return out;
}

std::vector<std::string> Hexes(const std::vector<std::string>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(Hex(m));
  return out;
}

// Redirects standard output into a temporary file while alive; Text() gives what was written.
class StdoutCapture {
 public:
  StdoutCapture() {
    std::fflush(stdout);
    file_ = std::tmpfile();
    saved_ = ::dup(STDOUT_FILENO);
    if (file_ == nullptr || saved_ < 0) throw std::runtime_error("cannot capture stdout");
    ::dup2(::fileno(file_), STDOUT_FILENO);
  }
  ~StdoutCapture() {
    Restore();
    if (file_ != nullptr) std::fclose(file_);
  }
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  std::string Text() {
    Restore();
    std::string text;
    std::rewind(file_);
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) text.append(buf, n);
    return text;
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  std::FILE* file_ = nullptr;
  int saved_ = -1;
};

class CWdaemonBackendTest : public ::testing::Test {
 protected:
  CWdaemonBackendTest() {
    keyer_.KeyType = ktCWdaemon;
    keyer_.Device = "127.0.0.1";
    keyer_.Port = std::to_string(receiver_.port());
  }

  // Opens at `speed` and consumes the speed message of the open.
  void OpenAt(uint16_t speed) {
    keyer_.SetSpeed(speed);  // closed: only stored
    keyer_.Open();
    ASSERT_TRUE(keyer_.Active);
    auto first = receiver_.Next();
    ASSERT_TRUE(first.has_value()) << "no speed message at open";
    EXPECT_EQ(Hex(first->bytes), Hex(Speed(std::to_string(speed))));
  }

  LoopbackReceiver receiver_;
  TCWKeying keyer_;
};

TEST_F(CWdaemonBackendTest, OpenOnFreshFacadeTracesAndSendsSpeedZero) {
  keyer_.DebugMode = true;
  StdoutCapture out;
  keyer_.Open();
  const std::string traced = out.Text();

  EXPECT_TRUE(keyer_.Active);
  EXPECT_TRUE(keyer_.UDP.Connected());
  EXPECT_EQ(traced, "address: 127.0.0.1\nport:    " + keyer_.Port + "\n");
  auto first = receiver_.Next();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(Hex(first->bytes), "1B 32 30");
  receiver_.ExpectNothingPending();
  // The cwdaemon open never touches what a WinKeyer open reports.
  EXPECT_EQ(keyer_.ErrorCode, 0);
  EXPECT_EQ(keyer_.ErrorDesc, "");
  EXPECT_EQ(keyer_.Version, "");
}

TEST_F(CWdaemonBackendTest, WithoutDebugModeNothingReachesStdout) {
  StdoutCapture out;
  OpenAt(20);
  keyer_.SendText("cq+tu");
  keyer_.SetSpeed(30);
  keyer_.StopSending();
  keyer_.Close();
  EXPECT_EQ(out.Text(), "");
  EXPECT_EQ(receiver_.Take(8).size(), 8u);
}

TEST_F(CWdaemonBackendTest, HostNameIsLookedUp) {
  keyer_.Device = "localhost";
  keyer_.SetSpeed(24);
  keyer_.Open();
  ASSERT_TRUE(keyer_.Active);
  auto first = receiver_.Next();
  ASSERT_TRUE(first.has_value()) << "nothing arrived at 127.0.0.1 for host localhost";
  EXPECT_EQ(Hex(first->bytes), "1B 32 32 34");
}

TEST_F(CWdaemonBackendTest, TextThatCannotGoIsTracedAndNotKeyedAndTheNextGoes) {
  OpenAt(20);
  keyer_.DebugMode = true;
  keyer_.UDP.Sys.SendTo = [](int, const void*, size_t, int, const sockaddr*, socklen_t) {
    errno = EPERM;  // a firewall
    return ssize_t{-1};
  };
  StdoutCapture out;
  keyer_.SendText("cq+de");  // each character alone, and the speeds: none goes
  keyer_.UDP.Sys.SendTo = ::sendto;
  keyer_.SendText("tu");
  const std::string traced = out.Text();
  const std::string line = "Not sent to the cwdaemon: Send error [1]: Operation not permitted\n";
  // One line for each of the six datagrams: C, Q, the speed 25, D, E, the speed 20.
  std::string six;
  for (int i = 0; i < 6; ++i) six += line;
  EXPECT_EQ(traced, six);
  EXPECT_EQ(keyer_.TakeNotKeyed(), 4u);
  EXPECT_EQ(keyer_.TakeNotKeyed(), 0u);
  auto next = receiver_.Next();
  ASSERT_TRUE(next.has_value()) << "the text after the failure did not go";
  EXPECT_EQ(next->bytes, "TU");
  EXPECT_TRUE(keyer_.Active);
}

struct TextCase {
  const char* name;
  uint16_t speed;
  std::string text;
  std::vector<std::string> expected;
};

TEST_F(CWdaemonBackendTest, TextBecomesTheseDatagrams) {
  const std::vector<TextCase> cases = {
      {"plain text in one datagram", 20, "cq de", {"CQ DE"}},
      {"only a-z change case", 20, "a\xe9z?1", {"A\xe9Z?1"}},
      {"a step lasts to the end of the text",
       20,
       "cq+tu",
       {"C", "Q", Speed("25"), "T", "U", Speed("20")}},
      {"steps down add up", 30, "--", {Speed("25"), Speed("20"), Speed("30")}},
      {"a lone plus", 20, "+", {Speed("25"), Speed("20")}},
      {"a step below zero wraps", 3, "-", {Speed("65534"), Speed("3")}},
      {"a step above 65535 wraps", 65533, "+a", {Speed("2"), "A", Speed("65533")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    keyer_.Close();
    OpenAt(c.speed);
    keyer_.SendText(c.text);
    const auto got = receiver_.Take(c.expected.size());
    EXPECT_EQ(Hexes(got), Hexes(c.expected));
    receiver_.ExpectNothingPending();
    EXPECT_EQ(keyer_.Speed, c.speed) << "a step in a text must not change Speed";
    for (const auto& d : got) EXPECT_EQ(d.source_port, got.front().source_port);
  }
}

TEST_F(CWdaemonBackendTest, AbortWhileOpenAndWhileClosed) {
  keyer_.StopSending();  // never opened
  receiver_.ExpectNothingPending();

  OpenAt(20);
  keyer_.StopSending();
  auto abort = receiver_.Next();
  ASSERT_TRUE(abort.has_value());
  EXPECT_EQ(Hex(abort->bytes), "1B 34");

  keyer_.Close();
  EXPECT_FALSE(keyer_.Active);
  EXPECT_FALSE(keyer_.UDP.Connected());
  keyer_.StopSending();
  keyer_.SendText("cq");
  receiver_.ExpectNothingPending();
}

TEST_F(CWdaemonBackendTest, SetSpeedWhileOpenAndWhileClosed) {
  keyer_.SetSpeed(35);  // closed: stored, nothing sent
  EXPECT_EQ(keyer_.GetSpeed(), 35);
  receiver_.ExpectNothingPending();

  keyer_.Open();  // the stored speed goes out at open
  auto first = receiver_.Next();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(Hex(first->bytes), "1B 32 33 35");

  keyer_.SetSpeed(7);
  keyer_.SetSpeed(60000);
  EXPECT_EQ(Hexes(receiver_.Take(2)), Hexes(std::vector<std::string>{Speed("7"), Speed("60000")}));
  EXPECT_EQ(keyer_.GetSpeed(), 60000);
  receiver_.ExpectNothingPending();
}

TEST_F(CWdaemonBackendTest, RequestsWithoutCounterpartSendNothing) {
  OpenAt(20);
  keyer_.DelLastChar();
  keyer_.SetPotRange(10, 40);
  receiver_.ExpectNothingPending();
  EXPECT_EQ(keyer_.MinSpeed, 10);
  EXPECT_EQ(keyer_.MaxSpeed, 40);
}

TEST_F(CWdaemonBackendTest, OpenWhileOpenStartsOverWithTheStoredSpeed) {
  OpenAt(20);
  keyer_.Open();
  EXPECT_TRUE(keyer_.Active);
  auto again = receiver_.Next();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(Hex(again->bytes), Hex(Speed("20")));
  receiver_.ExpectNothingPending();
}

TEST_F(CWdaemonBackendTest, BadPortRaisesBeforeAnySocketExists) {
  struct Case {
    std::string port;
    std::string message;  // the whole message, or a part naming the range
    bool whole;
  };
  const std::vector<Case> cases = {
      {"abc", "\"abc\" is an invalid integer", true},
      {"", "\"\" is an invalid integer", true},
      {"67 89", "\"67 89\" is an invalid integer", true},
      {"70000", "0 to 65535", false},
      {"-1", "0 to 65535", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("Port '" + c.port + "'");
    TCWKeying keyer;
    keyer.KeyType = ktCWdaemon;
    keyer.Device = "127.0.0.1";
    keyer.Port = c.port;
    keyer.DebugMode = true;
    StdoutCapture out;
    try {
      keyer.Open();
      ADD_FAILURE() << "no conversion error";
    } catch (const EConvertError& e) {
      if (c.whole) {
        EXPECT_STREQ(e.what(), c.message.c_str());
      } else {
        EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      }
    }
    // The trace lines come before the conversion; the host is set, no socket is made.
    EXPECT_EQ(out.Text(), "address: 127.0.0.1\nport:    " + c.port + "\n");
    EXPECT_FALSE(keyer.Active);
    EXPECT_FALSE(keyer.UDP.Connected());
    EXPECT_EQ(keyer.UDP.Host, "127.0.0.1");
    keyer.StopSending();
    keyer.SetSpeed(30);
    receiver_.ExpectNothingPending();
  }
}

TEST_F(CWdaemonBackendTest, EmptyTextWhileOpenRaisesAndStaysOpen) {
  OpenAt(20);
  try {
    keyer_.SendText("");
    ADD_FAILURE() << "an empty text was accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Invalid buffersize 0 in Send");
  }
  EXPECT_TRUE(keyer_.Active);
  keyer_.StopSending();
  auto abort = receiver_.Next();
  ASSERT_TRUE(abort.has_value());
  EXPECT_EQ(Hex(abort->bytes), "1B 34");
}

// Two programs forwarding to each other would pass datagrams back and forth for ever: at most
// kMaxPerSecond leave in a second, the rest are dropped and counted in one trace line.
TEST(CWdaemonRateTest, AtMostFiftyDatagramsASecondAndTheDroppedCountedOnce) {
  test_support::TLoopbackPeer receiver;
  test_support::TLoopbackPeer marker;
  KeyerClock::time_point now{};  // moves only when the test moves it
  std::vector<std::string> dropped;
  TCWdaemonBackend backend(
      [&](std::string_view label, std::string_view value) {
        if (label.starts_with("Not forwarded")) dropped.push_back(std::string(label) += value);
      },
      [&] { return now; });
  ASSERT_TRUE(backend.Open("127.0.0.1", std::to_string(receiver.port()), 20).active);
  uint16_t speed = 20;
  for (int i = 0; i < 59; ++i) backend.SendText("E", speed);  // 49 go with the open's speed
  EXPECT_EQ(backend.Deadline(), now + std::chrono::seconds(1));
  backend.Tick();  // not due yet
  EXPECT_TRUE(dropped.empty());
  now += std::chrono::seconds(1);
  backend.Tick();
  EXPECT_EQ(dropped,
            (std::vector<std::string>{"Not forwarded (more than 50 datagrams a second): 10"}));
  EXPECT_EQ(backend.Deadline(), std::nullopt);
  backend.SendText("T", speed);  // a new second
  std::vector<std::string> got;
  for (size_t i = 0; i < 51; ++i) {
    const auto datagram = receiver.Next();
    ASSERT_TRUE(datagram.has_value()) << "only " << i << " datagrams";
    got.push_back(datagram->bytes);
  }
  EXPECT_EQ(got.front(), Speed("20"));
  EXPECT_EQ(std::count(got.begin(), got.end(), "E"), 49);
  EXPECT_EQ(got.back(), "T");
  ASSERT_NO_FATAL_FAILURE(marker.SendTo(receiver.port(), kMarker));
  const auto next = receiver.Next();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(Hex(next->bytes), Hex(kMarker)) << "more than 50 datagrams went in the first second";
}

}  // namespace
}  // namespace tonebridge
