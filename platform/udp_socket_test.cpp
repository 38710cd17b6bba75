/*
 * Tests TUdpSocket on real loopback sockets, with a peer in the role of the daemon or the client.
 * Failures that are hard to provoke come from replacing entries of the socket's Sys table: the
 * replacements take errors from the shared script and fall through to the real call once it is
 * empty. Statuses pass through the fixture's Note, so a test can compare the collected report
 * lines at its end and thereby also prove that nothing else was reported.
 */
#include "platform/udp_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/loopback_udp.h"

namespace tonebridge {
namespace {

using test_support::BoundPort;
using test_support::TLoopbackPeer;
using test_support::WaitForEvents;

// Scripted failures for the swapped system calls: each call takes the next errno from the
// script (0 lets the real call through).
std::vector<int> script;

// Removes the entry it gives, so a script of three errors fails exactly three calls; an empty
// script counts as 0, no failure.
int NextScripted() {
  if (script.empty()) return 0;
  const int error = script.front();
  script.erase(script.begin());
  return error;
}

ssize_t ScriptedRecvFrom(int fd, void* buffer, size_t size, int flags, sockaddr* from,
                         socklen_t* from_size) {
  // The real call is not made on a scripted failure, so a datagram already waiting stays in the
  // kernel's queue for a later read.
  if (const int error = NextScripted()) {
    errno = error;
    return -1;
  }
  return ::recvfrom(fd, buffer, size, flags, from, from_size);
}

ssize_t ScriptedSendTo(int fd, const void* data, size_t size, int flags, const sockaddr* to,
                       socklen_t to_size) {
  if (const int error = NextScripted()) {
    errno = error;
    return -1;
  }
  return ::sendto(fd, data, size, flags, to, to_size);
}

// Gives 0 as poll does on a timeout and leaves revents alone, which SendMessageTo takes as a
// buffer that is still full.
int NeverWritable(pollfd*, nfds_t, int) {
  return 0;
}

class UdpSocketTest : public testing::Test {
 protected:
  // The script is a global and outlives each test, so entries left over by one would fail calls in
  // the next.
  void SetUp() override { script.clear(); }

  // Keeps the report line of a failure, as an owner that logs them would; true on success.
  bool Note(const TStatus& status) {
    if (!status.Ok()) reports_.push_back(status.ToString());
    return status.Ok();
  }

  // Listens on a free port of 127.0.0.1 and gives it.
  uint16_t ListenAnywhere() {
    // EXPECT rather than ASSERT, because gtest's fatal assertions return without a value and so
    // only compile in void functions. This also requires that the fixture's socket has not been
    // opened before.
    EXPECT_EQ(socket_.LocalPort(), 0) << "no socket, no port";
    EXPECT_TRUE(Note(socket_.Listen(0, "127.0.0.1")));
    EXPECT_NE(socket_.LocalPort(), 0);
    EXPECT_EQ(socket_.LocalPort(), BoundPort(socket_.Handle())) << "the port the system chose";
    return BoundPort(socket_.Handle());
  }

  // Waits for readability first, since the socket does not block and an early GetMessage would
  // give an empty message with a success status. An empty result can therefore also mean that an
  // empty datagram was read.
  std::string ReadOne() {
    std::string message;
    EXPECT_TRUE(WaitForEvents(socket_.Handle(), POLLIN));
    EXPECT_TRUE(Note(socket_.GetMessage(message)));
    return message;
  }

  // A failed ASSERT here ends only this helper; the calling test goes on.
  void ConnectTo(const TLoopbackPeer& peer) {
    socket_.Host = "127.0.0.1";
    socket_.Port = peer.port();
    ASSERT_TRUE(Note(socket_.Connect()));
  }

  // Puts /dev/null in place of the socket's descriptor: every socket call then fails with
  // ENOTSOCK, an error that is not about one datagram.
  void BreakDescriptor() {
    const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    ASSERT_GE(null_fd, 0);
    // dup2 closes the socket and reuses its number, so the object still holds the same descriptor
    // value and does not notice the exchange.
    ASSERT_EQ(::dup2(null_fd, socket_.Handle()), socket_.Handle());
    ::close(null_fd);
  }

  // Declared with the real system calls in Sys; a test that needs failures replaces single
  // entries, and the next test starts with a new fixture and so with the real ones.
  TUdpSocket socket_;
  std::vector<std::string> reports_;
};

TEST_F(UdpSocketTest, ListeningSocketIsNonBlockingBroadcastWithoutAddressReuse) {
  ASSERT_TRUE(Note(socket_.Listen(0)));
  const int fd = socket_.Handle();
  int value = 0;
  socklen_t size = sizeof value;
  ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_BROADCAST, &value, &size), 0);
  EXPECT_NE(value, 0);
  // Without address reuse a second listener on the same port gets an error, which the next test
  // relies on.
  ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &value, &size), 0);
  EXPECT_EQ(value, 0);
  EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  sockaddr_in local{};
  socklen_t local_size = sizeof local;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size), 0);
  EXPECT_EQ(local.sin_addr.s_addr, htonl(INADDR_ANY));
  EXPECT_TRUE(reports_.empty());
}

TEST_F(UdpSocketTest, PortInUseFailsWithTheBindText) {
  const uint16_t port = ListenAnywhere();
  TUdpSocket second;
  // The first socket still holds the port here, so bind itself fails, and Listen closes the new
  // descriptor before it returns.
  EXPECT_FALSE(Note(second.Listen(port, "127.0.0.1")));
  EXPECT_FALSE(second.Connected());
  EXPECT_EQ(reports_, std::vector<std::string>{"Error on bind [98]: Address already in use"});
  // This text fails in inet_pton before bind is called; the status is built from EINVAL, with the
  // same wording as a real bind failure.
  EXPECT_FALSE(Note(second.Listen(0, "not an address")));
  EXPECT_EQ(reports_.back(), "Error on bind [22]: Invalid argument");
}

TEST_F(UdpSocketTest, EachReadGivesOneWholeDatagramInOrder) {
  const uint16_t port = ListenAnywhere();
  TLoopbackPeer peer;
  // The length 5 keeps the zero byte and what follows it. The literal is split because "\x1b2"
  // would be read as one hex escape.
  const std::string binary(
      "A\0\xff\x1b"
      "2",
      5);
  // 65535 less 20 bytes of IP header and 8 of UDP header gives 65507.
  const std::string largest(65507, 'x');  // the most an IPv4 datagram carries
  for (const std::string& datagram : {std::string("CQ"), binary, largest, std::string("TU")}) {
    peer.SendTo(port, datagram);
  }
  EXPECT_EQ(ReadOne(), "CQ");
  EXPECT_EQ(ReadOne(), binary);
  EXPECT_EQ(ReadOne(), largest);
  EXPECT_EQ(ReadOne(), "TU");
  // Starts with old text to show that GetMessage clears it even when nothing is waiting.
  std::string message = "stale";
  EXPECT_TRUE(Note(socket_.GetMessage(message)));  // nothing waiting: quiet
  EXPECT_EQ(message, "");
  EXPECT_TRUE(reports_.empty());
}

TEST_F(UdpSocketTest, EmptyDatagramIsSkippedQuietlyAndReceptionGoesOn) {
  const uint16_t port = ListenAnywhere();
  TLoopbackPeer peer;
  peer.SendTo(port, "");
  peer.SendTo(port, "73");
  EXPECT_EQ(ReadOne(), "");
  EXPECT_TRUE(socket_.Connected());
  EXPECT_EQ(ReadOne(), "73");
  EXPECT_TRUE(reports_.empty());
}

TEST_F(UdpSocketTest, TransientReadFailuresAreReportedAndReceptionGoesOn) {
  const uint16_t port = ListenAnywhere();
  socket_.Sys.RecvFrom = ScriptedRecvFrom;
  TLoopbackPeer peer;
  peer.SendTo(port, "QRL?");
  // The first two reads take one error each. The third, inside ReadOne, takes EINTR and calls
  // again within the same GetMessage, which then reaches the real recvfrom and the waiting
  // datagram.
  script = {ENOBUFS, ENOMEM, EINTR};  // EINTR is retried at once and not reported
  std::string message;
  EXPECT_FALSE(Note(socket_.GetMessage(message)));
  EXPECT_EQ(message, "");
  EXPECT_FALSE(Note(socket_.GetMessage(message)));
  EXPECT_EQ(message, "");
  EXPECT_TRUE(socket_.Connected());
  EXPECT_EQ(ReadOne(), "QRL?");
  EXPECT_EQ(reports_, (std::vector<std::string>{"Get error [105]: No buffer space available",
                                                "Get error [12]: Out of memory"}));
}

TEST_F(UdpSocketTest, OtherReadFailureClosesTheSocket) {
  ListenAnywhere();
  // ENOTSOCK is not in the list of errors that keep the socket, so GetMessage closes it.
  BreakDescriptor();
  std::string message;
  EXPECT_FALSE(Note(socket_.GetMessage(message)));
  EXPECT_EQ(message, "");
  EXPECT_FALSE(socket_.Connected());
  EXPECT_EQ(socket_.Handle(), -1);
  EXPECT_TRUE(Note(socket_.GetMessage(message)));  // closed: nothing more, no more reports
  EXPECT_EQ(message, "");
  EXPECT_EQ(reports_, std::vector<std::string>{"Get error [88]: Socket operation on non-socket"});
}

TEST_F(UdpSocketTest, ConnectSendsEachMessageAsOneDatagramFromOnePortTheSystemChose) {
  TLoopbackPeer daemon;
  ConnectTo(daemon);
  // On Linux, connecting an unbound UDP socket already assigns its local port, so it can be
  // compared with the source the daemon sees.
  const uint16_t chosen = BoundPort(socket_.Handle());  // at the connect, by the system
  EXPECT_NE(chosen, 0);
  int broadcast = 0;
  socklen_t size = sizeof broadcast;
  ASSERT_EQ(::getsockopt(socket_.Handle(), SOL_SOCKET, SO_BROADCAST, &broadcast, &size), 0);
  EXPECT_NE(broadcast, 0);
  EXPECT_NE(::fcntl(socket_.Handle(), F_GETFL) & O_NONBLOCK, 0);

  EXPECT_TRUE(Note(socket_.SendMessage("\x1b"
                                       "225")));
  EXPECT_TRUE(Note(socket_.SendMessage("CQ DE")));
  uint16_t first_source = 0;
  uint16_t second_source = 0;
  EXPECT_EQ(daemon.Receive(&first_source),
            "\x1b"
            "225");
  EXPECT_EQ(daemon.Receive(&second_source), "CQ DE");
  EXPECT_EQ(first_source, second_source);
  EXPECT_EQ(first_source, chosen);
  EXPECT_TRUE(reports_.empty());
}

TEST_F(UdpSocketTest, HostNamesAreLookedUpAndUnknownOnesGiveTheAnyAddress) {
  TLoopbackPeer daemon;
  socket_.Port = daemon.port();
  socket_.Host = "localhost";
  ASSERT_TRUE(Note(socket_.Connect()));
  EXPECT_TRUE(Note(socket_.SendMessage("by name")));
  EXPECT_EQ(daemon.Receive(), "by name");
  // No address found: the destination is 0.0.0.0, which Linux delivers to this host.
  socket_.Host = "";
  // Connecting again closes the earlier socket and looks the host up anew; Port is kept from
  // above.
  ASSERT_TRUE(Note(socket_.Connect()));
  EXPECT_TRUE(Note(socket_.SendMessage("to any")));
  EXPECT_EQ(daemon.Receive(), "to any");
  EXPECT_TRUE(reports_.empty());
}

TEST_F(UdpSocketTest, EmptySendRaisesAndUnconnectedSendIsDroppedQuietly) {
  // No socket is open yet: the check for empty data comes before the one for the descriptor, so
  // the error is raised in any state.
  try {
    (void)socket_.SendMessage("");
    FAIL() << "no error raised";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Invalid buffersize 0 in Send");
  }
  EXPECT_TRUE(Note(socket_.SendMessage("CQ"))) << "never connected: dropped without a word";
  TLoopbackPeer daemon;
  ConnectTo(daemon);
  // Disconnect clears the mark of a close by error; with the mark set, the send below would fail
  // with ENOTCONN instead of being dropped.
  socket_.Disconnect();
  EXPECT_FALSE(socket_.Connected());
  EXPECT_TRUE(Note(socket_.SendMessage("CQ"))) << "closed by its owner: dropped without a word";
  EXPECT_TRUE(reports_.empty());
}

TEST_F(UdpSocketTest, SendErrorAboutOneDatagramKeepsTheSocket) {
  TLoopbackPeer daemon;
  ConnectTo(daemon);
  // 70000 bytes exceed the 65507 a datagram can carry, so the real sendto refuses with EMSGSIZE.
  // That is no buffer shortage, so the next send is not held back.
  EXPECT_FALSE(Note(socket_.SendMessage(std::string(70000, 'E'))));
  EXPECT_TRUE(socket_.Connected());
  EXPECT_TRUE(Note(socket_.SendMessage("TU")));
  EXPECT_EQ(daemon.Receive(), "TU");
  EXPECT_EQ(reports_, std::vector<std::string>{"Send error [90]: Message too long"});
}

TEST_F(UdpSocketTest, EverySendErrorConcernsThatDatagramAloneAndTheSocketStays) {
  TLoopbackPeer daemon;
  ConnectTo(daemon);
  socket_.Sys.SendTo = ScriptedSendTo;
  // No route, a firewall, a host that cannot be reached: none of them closes the socket.
  script = {ENETUNREACH, EPERM, EHOSTUNREACH};
  // None of the three errors marks the buffer as full, so each send reaches the script, and the
  // fourth finds it empty and really goes out.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(Note(socket_.SendMessage("lost")));
  EXPECT_TRUE(socket_.Connected());
  EXPECT_TRUE(Note(socket_.SendMessage("TU")));
  EXPECT_EQ(daemon.Receive(), "TU");
  EXPECT_EQ(reports_, (std::vector<std::string>{"Send error [101]: Network is unreachable",
                                                "Send error [1]: Operation not permitted",
                                                "Send error [113]: No route to host"}));
}

TEST_F(UdpSocketTest, AListenerThatCannotAnswerOneSenderStillHearsTheNext) {
  const uint16_t port = ListenAnywhere();
  socket_.Sys.SendTo = ScriptedSendTo;
  script = {ENETUNREACH};
  in_addr nowhere{};
  ::inet_pton(AF_INET, "192.0.2.7", &nowhere);
  // The scripted error comes before any real send, so nothing leaves the machine for this address.
  EXPECT_FALSE(Note(socket_.SendMessageTo("h\r\n", nowhere, 6789)));
  TLoopbackPeer client;
  client.SendTo(port, "CQ");
  EXPECT_EQ(ReadOne(), "CQ");
  EXPECT_TRUE(socket_.Connected());
  EXPECT_EQ(reports_, std::vector<std::string>{"Send error [101]: Network is unreachable"});
}

TEST_F(UdpSocketTest, AConnectedSocketHearsItsDestinationAlone) {
  TLoopbackPeer daemon;
  ConnectTo(daemon);
  ASSERT_TRUE(Note(socket_.SendMessage("\x1bhx")));
  const uint16_t source = BoundPort(socket_.Handle());
  TLoopbackPeer stranger;
  // Sent before the daemon's datagram, so without the kernel's filter on a connected socket it
  // would be the first one read.
  stranger.SendTo(source, "forged");
  daemon.SendTo(source, "hx");
  EXPECT_EQ(ReadOne(), "hx");
  std::string message = "stale";
  // A second read shows that the stranger's datagram was discarded and not merely queued behind
  // the other.
  EXPECT_TRUE(Note(socket_.GetMessage(message)));
  EXPECT_EQ(message, "") << "a stranger's datagram came through";
}

TEST_F(UdpSocketTest, ConnectWithoutARouteLeavesAnUnconnectedSocket) {
  TLoopbackPeer daemon;
  socket_.Port = daemon.port();
  socket_.Host = "127.0.0.1";
  // A lambda without captures converts to the plain function pointer that the Sys entry holds.
  socket_.Sys.Connect = [](int, const sockaddr*, socklen_t) {
    errno = ENETUNREACH;
    return -1;
  };
  EXPECT_FALSE(Note(socket_.Connect()));
  // Connect closes the socket only when opening it fails; after a failed connect call the
  // descriptor stays, so Connected() tells that a socket exists, not that it has a peer.
  EXPECT_TRUE(socket_.Connected());
  EXPECT_EQ(reports_, std::vector<std::string>{"Error on connect [101]: Network is unreachable"});
}

TEST_F(UdpSocketTest, ReadFailuresLeftByICMPAboutEarlierDatagramsKeepTheSocket) {
  const uint16_t port = ListenAnywhere();
  socket_.Sys.RecvFrom = ScriptedRecvFrom;
  script = {ECONNREFUSED, EHOSTUNREACH, ENETUNREACH};
  std::string message;
  // Calls GetMessage directly, because nothing has been sent yet and ReadOne would wait for a
  // readable event.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(Note(socket_.GetMessage(message)));
  EXPECT_TRUE(socket_.Connected());
  TLoopbackPeer client;
  client.SendTo(port, "73");
  EXPECT_EQ(ReadOne(), "73");
  EXPECT_EQ(reports_.size(), 3u);
}

TEST_F(UdpSocketTest, FullSendBufferDropsMessagesUntilWritableAgain) {
  TLoopbackPeer daemon;
  ConnectTo(daemon);
  socket_.Sys.SendTo = ScriptedSendTo;
  // One EAGAIN is enough: it sets the blocked state, and from then on poll decides whether sendto
  // is tried at all.
  script = {EAGAIN};
  EXPECT_FALSE(Note(socket_.SendMessage("lost")));
  socket_.Sys.Poll = NeverWritable;
  // Dropped before sendto is reached, hence the second report line without an error number.
  EXPECT_FALSE(Note(socket_.SendMessage("dropped")));
  EXPECT_TRUE(socket_.Connected());
  // The real poll finds the buffer writable, which ends the blocked state, and the same call goes
  // on to send.
  socket_.Sys.Poll = ::poll;
  EXPECT_TRUE(Note(socket_.SendMessage("sent")));
  EXPECT_EQ(daemon.Receive(), "sent");  // the first datagram to arrive
  EXPECT_EQ(reports_, (std::vector<std::string>{"Send error [11]: Try again",
                                                "Send buffer full, try again later"}));
}

}  // namespace
}  // namespace tonebridge
