// The command server against the real network stack: in a network namespace of its own, a
// client whose address has no route back any more asks for a reply that the system cannot send
// (EHOSTUNREACH). The server stays deaf to no one: the next message from another client is read.
// The namespace needs either root or unprivileged user namespaces, and the `ip` tool; without
// them the test is skipped with a note.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "keyer/uCWKeying.h"
#include "server/command_server.h"
#include "server/facade_keyer.h"
#include "tests/support/child_result.h"
#include "tests/support/fd_wait.h"
#include "tests/support/loopback_udp.h"

namespace tonebridge {
namespace {

// The client that goes away: an address of the documentation block, on loopback for a moment.
constexpr const char* kClient = "198.51.100.7";

// Writes `text` to the file at `path`; false when it cannot.
bool WriteProcFile(const std::string& path, const std::string& text) {
  std::ofstream file(path);
  file << text;
  file.flush();
  return static_cast<bool>(file);
}

// Moves this (single-threaded, forked) process into a new network namespace: as root directly,
// else inside a new user namespace that maps this user to root, so that `ip` may change it.
// Gives why it cannot, or "".
std::string EnterNetworkNamespace() {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (uid == 0) return ::unshare(CLONE_NEWNET) == 0 ? "" : "unshare(CLONE_NEWNET) failed";
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return "no user namespaces for this user";
  if (!WriteProcFile("/proc/self/setgroups", "deny") ||
      !WriteProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
      !WriteProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
    return "cannot map this user in the new user namespace";
  }
  return "";
}

bool Shell(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs `body` in a forked child in a namespace of its own. Its result: "" when all went as
// expected, "skip: why" when the namespace cannot be made here, else what went wrong.
std::string InNetworkNamespace(const std::function<std::string()>& body) {
  return test_support::ChildResult([&]() -> std::string {
    if (const std::string why = EnterNetworkNamespace(); !why.empty()) return "skip: " + why;
    if (!Shell("ip link set lo up")) {
      return "skip: the ip tool (iproute2) cannot set up the namespace";
    }
    return body();
  });
}

std::string Expect(bool condition, const std::string& what) {
  return condition ? "" : what + "; ";
}

TEST(CommandServerNetns, AReplyWithNoRouteBackLeavesTheServerListening) {
  const std::string result = InNetworkNamespace([]() -> std::string {
    if (!Shell(std::string("ip addr add ") + kClient + "/32 dev lo")) return "ip addr add failed";
    // The cwdaemon that the server forwards to, and that answers.
    test_support::TLoopbackPeer daemon;
    TCWKeying keyer;
    keyer.KeyType = ktCWdaemon;
    keyer.Device = "127.0.0.1";
    keyer.Port = std::to_string(daemon.port());
    keyer.Open();
    if (!keyer.Active || !daemon.Next()) return "the forward did not open";
    std::vector<std::string> log;
    TCommandServer server(std::make_unique<TFacadeKeyer>(keyer),
                          [&log](const std::string& line) { log.push_back(line); });
    if (!server.Start("0").Ok()) return "the server did not start";
    server.SetDialect(TDialect::kCwdaemon);

    // The client asks for a reply from its address...
    const int client = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, kClient, &from.sin_addr);
    if (::bind(client, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) {
      return "cannot bind the client";
    }
    const sockaddr_in to = test_support::LoopbackAddress(server.Port());
    const std::string ask = "\x1bhcat";
    ::sendto(client, ask.data(), ask.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (!test_support::WaitForEvents(server.Handle(), POLLIN)) return "the request did not come";
    (void)server.ReadNow();
    uint16_t forwarder = 0;
    if (daemon.Receive(&forwarder) != ask) return "the request was not forwarded";
    // ... which then has no route back.
    if (!Shell(std::string("ip addr del ") + kClient + "/32 dev lo") ||
        !Shell("ip route add unreachable 198.51.100.0/24")) {
      return "cannot take the route away";
    }
    daemon.SendTo(forwarder, "hcat\r\n");
    if (!test_support::WaitForEvents(keyer.Handle(), POLLIN)) return "the daemon's reply";
    keyer.ReadNow();  // the reply is passed on, and the system refuses it

    std::string failures;
    failures += Expect(server.Running(), "the server stopped listening");
    // An unreachable route answers EHOSTUNREACH.
    const std::string line =
        std::string("Reply to ") + kClient + " not sent: Send error [113]: No route to host";
    std::string logged;
    for (const std::string& entry : log) logged += "'" + entry + "' ";
    failures += Expect(std::find(log.begin(), log.end(), line) != log.end(),
                       "no line '" + line + "' in the log: " + logged);
    // Another client is still heard, and its message goes on.
    if (server.Running()) {
      test_support::SendDatagram(server.Port(), "tu");
      failures += Expect(test_support::WaitForEvents(server.Handle(), POLLIN) &&
                             server.ReadNow().Ok() && daemon.Receive() == "tu",
                         "the next message was not read");
    }
    ::close(client);
    return failures;
  });
  if (result.starts_with("skip: ")) GTEST_SKIP() << result.substr(6);
  EXPECT_EQ(result, "");
}

}  // namespace
}  // namespace tonebridge
