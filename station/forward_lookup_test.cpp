// The forward destination: "HOST:PORT" checked, the host looked up in a forked child (the real
// lookup against /etc/hosts), and the policy when the resolver fails, with a lookup function the
// test controls: it runs in the forked child and gives the answer the test set before the
// attempt.
#include "station/forward_lookup.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "server/sender_filter.h"
#include "tests/support/fd_wait.h"

namespace tonebridge {
namespace {

using Clock = TForwardLookup::Clock;

// True when this process has no child left, running or unreaped.
bool NoChildLeft() {
  return ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD;
}

TEST(ForwardDestinationTest, HostAndPortAreChecked) {
  const TForwardDestination box = ParseForwardDestination("box.example:6789");
  EXPECT_EQ(box.host, "box.example");
  EXPECT_EQ(box.port_text, "6789");
  EXPECT_EQ(box.port, 6789);
  EXPECT_EQ(ParseForwardDestination("127.0.0.1:1").port, 1);
  EXPECT_EQ(ParseForwardDestination("h:65535").port, 65535);
  const std::pair<const char*, const char*> mistakes[] = {
      {"box", "--forward wants HOST:PORT, not 'box'"},
      {":6789", "--forward wants HOST:PORT, not ':6789'"},
      {"box:0", "--forward: the port must be 1-65535, not 0"},
      {"box:65536", "--forward: the port must be 1-65535, not 65536"},
      {"box:-1", "--forward: the port must be 1-65535, not -1"},
      {"box:", "--forward: \"\" is an invalid integer"},
      {"box:x", "--forward: \"x\" is an invalid integer"},
  };
  for (const auto& [text, message] : mistakes) {
    try {
      ParseForwardDestination(text);
      ADD_FAILURE() << text << " was accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), message);
    }
  }
}

TEST(HostLookupTest, TheForkedLookupFindsEtcHostsNamesAndReapsItsChild) {
  THostLookup lookup;
  ASSERT_TRUE(lookup.Start("localhost").Ok());
  EXPECT_TRUE(lookup.Running());
  EXPECT_EQ(::fcntl(lookup.Handle(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  ASSERT_TRUE(test_support::WaitForEvents(lookup.Handle(), POLLIN));
  const TLookupAnswer answer = lookup.Finish();
  EXPECT_EQ(answer.error, 0) << LookupErrorText(answer.error);
  EXPECT_EQ(ntohl(answer.address.s_addr), INADDR_LOOPBACK);
  EXPECT_FALSE(lookup.Running());
  EXPECT_EQ(lookup.Handle(), -1);
  EXPECT_TRUE(NoChildLeft()) << "the child was not reaped";
}

TEST(HostLookupTest, ALookupThatNeverAnswersIsAbandonedAtOnce) {
  THostLookup lookup([](const std::string&) -> TLookupAnswer {
    for (;;) ::pause();
  });
  ASSERT_TRUE(lookup.Start("box").Ok());
  pollfd fd{lookup.Handle(), POLLIN, 0};
  EXPECT_EQ(::poll(&fd, 1, 0), 0) << "no answer";
  lookup.Cancel();
  EXPECT_FALSE(lookup.Running());
  EXPECT_TRUE(NoChildLeft()) << "the hanging child was not ended and reaped";
}

// The descriptors process `pid` holds, each with what it refers to.
std::vector<std::pair<int, std::string>> Descriptors(pid_t pid) {
  std::vector<std::pair<int, std::string>> found;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::error_code ignored;
    found.emplace_back(std::stoi(entry.path().filename().string()),
                       std::filesystem::read_symlink(entry.path(), ignored).string());
  }
  std::sort(found.begin(), found.end());
  return found;
}

TEST(HostLookupTest, TheChildHoldsNothingOfTheParentsButItsPipe) {
  // What a program holds while it looks up: its command socket, and its standard output on a
  // pipe that someone reads to its end.
  const int socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(socket, 0);
  int output[2];
  ASSERT_EQ(::pipe(output), 0);
  THostLookup lookup([](const std::string&) -> TLookupAnswer {
    for (;;) ::pause();
  });
  ASSERT_TRUE(lookup.Start("box").Ok());
  const std::string children_file = "/proc/self/task/" + std::to_string(::gettid()) + "/children";
  std::ifstream children(children_file);
  pid_t child = 0;
  ASSERT_TRUE(children >> child) << "no child in " << children_file;
  // The child is forked and sets itself up before it resolves: wait for its one descriptor.
  std::vector<std::pair<int, std::string>> held;
  for (int i = 0; i < 200; ++i) {
    held = Descriptors(child);
    if (held.size() == 4 && held[0].second == "/dev/null") break;
    ::usleep(10000);
  }
  ASSERT_EQ(held.size(), 4u) << "the child holds more than its pipe and the standard three";
  for (int fd = 0; fd < 3; ++fd) {
    EXPECT_EQ(held[static_cast<size_t>(fd)], (std::pair<int, std::string>{fd, "/dev/null"}));
  }
  EXPECT_EQ(held[3].first, 3);
  EXPECT_EQ(held[3].second.rfind("pipe:", 0), 0u) << held[3].second;
  lookup.Cancel();
  ::close(output[0]);
  ::close(output[1]);
  ::close(socket);
}

class ForwardLookupTest : public testing::Test {
 protected:
  // The answer the next forked attempt gives.
  TLookupAnswer next_;
  Clock::time_point now_{};
  std::vector<std::string> log_;
  TForwardLookup lookup_{"box", [this](const std::string& line) { log_.push_back(line); },
                         [this](const std::string&) { return next_; }, [this] { return now_; }};

  void AwaitAnswer() {
    ASSERT_EQ(lookup_.State(), TForwardLookup::TState::kLooking);
    ASSERT_TRUE(test_support::WaitForEvents(lookup_.Handle(), POLLIN));
    lookup_.Readable();
  }
};

TEST_F(ForwardLookupTest, AResolverThatFailsForTheMomentIsAskedAgainWithGrowingGaps) {
  next_.error = EAI_AGAIN;
  lookup_.Start();
  EXPECT_EQ(log_, std::vector<std::string>{"Looking up the cwdaemon's host 'box'"});
  const int gaps[] = {1, 2, 4, 8, 16, 32, 60, 60};
  for (size_t i = 0; i < std::size(gaps); ++i) {
    const int gap = gaps[i];
    const std::string error = i == 5 ? "Non-recoverable failure" : "Temporary failure";
    ASSERT_NO_FATAL_FAILURE(AwaitAnswer());
    ASSERT_EQ(lookup_.State(), TForwardLookup::TState::kWaiting);
    EXPECT_EQ(lookup_.Handle(), -1);
    EXPECT_EQ(lookup_.Deadline(), now_ + std::chrono::seconds(gap));
    EXPECT_EQ(log_.back(), "Cannot look up 'box' now (" + error +
                               " in name resolution); asking again in " + std::to_string(gap) +
                               " s");
    now_ += std::chrono::seconds(gap) - std::chrono::milliseconds(1);
    lookup_.Tick();
    EXPECT_EQ(lookup_.State(), TForwardLookup::TState::kWaiting) << "asked again too early";
    now_ += std::chrono::milliseconds(1);
    // The next attempt's answer: a failing server (asked again too), then the address.
    next_.error = i == 4 ? EAI_FAIL : EAI_AGAIN;
    if (i + 1 == std::size(gaps)) {
      next_.error = 0;
      ::inet_pton(AF_INET, "192.0.2.5", &next_.address);
    }
    lookup_.Tick();
  }
  ASSERT_NO_FATAL_FAILURE(AwaitAnswer());
  EXPECT_EQ(lookup_.State(), TForwardLookup::TState::kFound);
  EXPECT_EQ(DottedAddress(lookup_.Address()), "192.0.2.5");
  EXPECT_EQ(lookup_.Deadline(), std::nullopt);
  EXPECT_TRUE(NoChildLeft());
}

TEST_F(ForwardLookupTest, ANameThatDoesNotExistYetIsAskedAgainAfterTheLongGap) {
  next_.error = EAI_AGAIN;
  lookup_.Start();
  ASSERT_NO_FATAL_FAILURE(AwaitAnswer());
  // Not there (twice, then found): a box that came up before its name server.
  for (const int error : {EAI_NONAME, EAI_NODATA}) {
    next_.error = error;
    now_ = *lookup_.Deadline();
    lookup_.Tick();
    ASSERT_NO_FATAL_FAILURE(AwaitAnswer());
    ASSERT_EQ(lookup_.State(), TForwardLookup::TState::kWaiting);
    EXPECT_EQ(lookup_.Deadline(), now_ + TForwardLookup::kLongestGap);
    EXPECT_EQ(log_.back(),
              "Cannot find the host 'box' (" + LookupErrorText(error) + "); asking again in 60 s");
    now_ += TForwardLookup::kLongestGap - std::chrono::milliseconds(1);
    lookup_.Tick();
    EXPECT_EQ(lookup_.State(), TForwardLookup::TState::kWaiting) << "asked again too early";
  }
  next_.error = 0;
  ::inet_pton(AF_INET, "192.0.2.6", &next_.address);
  now_ += std::chrono::milliseconds(1);
  lookup_.Tick();
  ASSERT_NO_FATAL_FAILURE(AwaitAnswer());
  EXPECT_EQ(lookup_.State(), TForwardLookup::TState::kFound);
  EXPECT_EQ(DottedAddress(lookup_.Address()), "192.0.2.6");
  EXPECT_EQ(log_.size(), 4u);  // looking up, one retry for the moment, two for the name
  EXPECT_TRUE(NoChildLeft());
}

TEST(ForwardLookupDottedTest, ADottedAddressNeedsNoLookup) {
  std::vector<std::string> log;
  TForwardLookup lookup("192.0.2.9", [&](const std::string& line) { log.push_back(line); });
  lookup.Start();
  EXPECT_EQ(lookup.State(), TForwardLookup::TState::kFound);
  EXPECT_EQ(DottedAddress(lookup.Address()), "192.0.2.9");
  EXPECT_EQ(lookup.Handle(), -1);
  EXPECT_TRUE(log.empty());
}

}  // namespace
}  // namespace tonebridge
