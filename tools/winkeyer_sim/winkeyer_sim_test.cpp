/*
 * Checks the command decoder on fixed byte streams, then the simulated keyer over its
 * pseudo-terminal. In the keyer tests a host writes commands to the slave side, the simulator's
 * thread decodes and answers them, and the test reads the answer back from the same descriptor.
 * Since that thread runs on its own, a test waits for the simulator, by answer, byte count or
 * event, before it looks at the result. Options set before construction choose the answers and
 * callbacks, and some can be changed while the simulator runs.
 */
#include "tools/winkeyer_sim/winkeyer_sim.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "tests/support/fd_wait.h"

namespace tonebridge {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// Each stream must give exactly the listed lines. Bytes count as commands or text only after 00 02
// opens the host, but admin commands such as the echo 00 04 14 (0x14 = 20) work before that. A
// parameter is never taken for text: in 05 05 3C 'K' the letter is the third pot value, 4B.
// Pointer command 16 takes a further byte after 01 but none after 00.
TEST(WinKeyerDecoderTest, DescribesHostStreams) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"open exchange",
       {0x0D, 0x0D, 0x0D, 0x00, 0x04, 0x14, 0x00, 0x02, 0x02, 0x00},
       {"ignored before host open: 0D", "ignored before host open: 0D",
        "ignored before host open: 0D", "echo: 20", "host open", "speed: 0"}},
      {"text joins, commands split it",
       {0x00, 0x02, 'C', 'Q', 0x1C, 0x1E, 'D', 'E', 0x1B, 'A', 'R', 0x0A, 0x08},
       {"host open", "text: CQ", "buffered speed: 30", "text: DE", "merged: AR", "clear buffer",
        "backspace"}},
      {"pot set-up waits for its third parameter",
       {0x00, 0x02, 0x05, 0x05, 0x3C, 'K'},
       {"host open", "pot set-up: 05 3C 4B"}},
      {"unfinished command at the end",
       {0x00, 0x02, 0x05, 0x05, 0x3C},
       {"host open", "incomplete: 05 05 3C"}},
      {"other commands, high bytes, pointer",
       {0x00, 0x02, 0x01, 0x32, 0xE9, 0x16, 0x01, 0x05, 0x16, 0x00, 0x07, 0x15},
       {"host open", "sidetone: 32", "byte: E9", "pointer: 01 05", "pointer: 00", "pot query",
        "status request"}},
      {"host close ends host mode",
       {0x00, 0x02, 'A', 0x00, 0x03, 'A', 0x00, 0x01},
       {"host open", "text: A", "host close", "ignored before host open: 41", "admin: 01"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DescribeWinKeyer(c.bytes), c.lines) << c.name;
  }
}

// The host side of the simulated line: a raw slave descriptor.
class Host {
 public:
  // Sets no terminal modes itself, so control bytes such as 04 and 0D arrive unchanged only
  // because the line is already raw. O_NOCTTY keeps the terminal from becoming the test's
  // controlling terminal.
  explicit Host(const std::string& path)
      : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)) {}
  ~Host() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Ok() const { return fd_ >= 0; }
  // A short write counts as a failure. The assertion leaves only this helper, so the calling test
  // goes on.
  void Write(const Bytes& bytes) {
    ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Collects bytes until `count` arrived or nothing came for `quiet`.
  Bytes Read(size_t count, std::chrono::milliseconds quiet = 500ms) {
    return test_support::ReadUntilQuiet(fd_, count, quiet);
  }

 private:
  int fd_;
};

TEST(WinKeyerSimTest, AnswersEchoHostOpenPotAndStatus) {
  WinKeyerSimOptions options;
  options.status_after_echo = {0xC0};
  options.pot = 7;
  WinKeyerSim sim(options);
  ASSERT_TRUE(sim.Ok()) << sim.Error();
  Host host(sim.SlavePath());
  ASSERT_TRUE(host.Ok());

  host.Write({0x00, 0x04, 0x14});
  ASSERT_TRUE(sim.WaitUntilAnswered(5s));
  // The echoed byte comes first, then the configured status_after_echo; an echo alone does not
  // open host mode.
  EXPECT_EQ(host.Read(2), (Bytes{0x14, 0xC0}));
  EXPECT_FALSE(sim.HostMode());
  host.Write({0x00, 0x02});
  ASSERT_TRUE(sim.WaitUntilAnswered(5s));
  EXPECT_EQ(host.Read(1), (Bytes{23}));
  EXPECT_TRUE(sim.HostMode());
  host.Write({0x07, 0x15});
  ASSERT_TRUE(sim.WaitUntilAnswered(5s));
  // The pot answer is 0x80 | (7 & 0x3F) = 0x87; the status answer follows in the order of the
  // requests.
  EXPECT_EQ(host.Read(2), (Bytes{0x87, 0xC0}));
  ASSERT_TRUE(sim.WaitForBytes(7, 2s));
  EXPECT_EQ(sim.Received(), (Bytes{0x00, 0x04, 0x14, 0x00, 0x02, 0x07, 0x15}));
}

TEST(WinKeyerSimTest, SilentAndVersionlessKeyers) {
  WinKeyerSimOptions options;
  options.silent = true;
  WinKeyerSim sim(options);
  ASSERT_TRUE(sim.Ok()) << sim.Error();
  Host host(sim.SlavePath());
  host.Write({0x00, 0x04, 0x14, 0x00, 0x02});
  // A silent keyer still records what it receives, so the byte count shows that the commands
  // arrived before the missing answer is checked.
  ASSERT_TRUE(sim.WaitForBytes(5, 2s));
  EXPECT_EQ(host.Read(1, 100ms), Bytes{});

  sim.SetSilent(false);
  sim.SetVersion(std::nullopt);
  host.Write({0x00, 0x04, 0x33, 0x00, 0x02});
  ASSERT_TRUE(sim.WaitUntilAnswered(5s));
  // Asks for two bytes so that a version byte, if one were sent, would show up; the read ends
  // after 200 ms of quiet.
  EXPECT_EQ(host.Read(2, 200ms), Bytes{0x33});  // the echo only
}

TEST(WinKeyerSimTest, SurvivesTheHostClosingAndReopening) {
  WinKeyerSim sim;
  ASSERT_TRUE(sim.Ok()) << sim.Error();
  {
    // The inner block closes this descriptor before the second host opens the line.
    Host first(sim.SlavePath());
    first.Write({0x00, 0x02, 'A'});
    ASSERT_TRUE(sim.WaitUntilAnswered(5s));
    EXPECT_EQ(first.Read(1), Bytes{23});
  }
  // Forgets the first host's bytes, so the later WaitFor can match only what the second one
  // writes.
  sim.Clear();
  EXPECT_TRUE(sim.Received().empty());
  Host second(sim.SlavePath());
  ASSERT_TRUE(second.Ok());
  second.Write({0x00, 0x04, 0x14});
  ASSERT_TRUE(sim.WaitUntilAnswered(5s));
  EXPECT_EQ(second.Read(1), Bytes{0x14});
  EXPECT_TRUE(sim.WaitFor({0x00, 0x04, 0x14}, 2s));
  sim.Send({0xC4, 0x81});
  EXPECT_EQ(second.Read(2), (Bytes{0xC4, 0x81}));
}

TEST(WinKeyerSimTest, OnceAnsweredTheAnswerIsThereToRead) {
  WinKeyerSim sim;
  ASSERT_TRUE(sim.Ok()) << sim.Error();
  Host host(sim.SlavePath());
  EXPECT_TRUE(sim.WaitUntilAnswered(5s)) << "nothing written: nothing to answer";
  // Each round expects a different byte, so an answer left over from the round before would not
  // pass. The read may use a 0 ms wait because the simulator writes its answers before it marks
  // the turn as closed.
  for (uint8_t echo = 1; echo <= 50; ++echo) {
    host.Write({0x00, 0x04, echo});
    ASSERT_TRUE(sim.WaitUntilAnswered(5s));
    EXPECT_EQ(host.Read(1, 0ms), Bytes{echo}) << "no wait: the answer is there";
  }
}

TEST(WinKeyerSimTest, ReportsEventsAsTheyComplete) {
  // These are declared before the simulator and so destroyed after it, since its thread uses them
  // through the callback.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> lines;
  WinKeyerSimOptions options;
  options.on_event = [&](const WinKeyerEvent& event) {
    {
      std::lock_guard lock(mutex);
      lines.push_back(event.Describe());
    }
    changed.notify_all();
  };
  WinKeyerSim sim(options);
  ASSERT_TRUE(sim.Ok()) << sim.Error();
  Host host(sim.SlavePath());
  host.Write({0x00, 0x02, 'K', 0x1B, 'S', 'K', 0x00, 0x03});
  std::unique_lock lock(mutex);
  // The predicate also covers events that came before the wait began. The result is not checked,
  // because after a timeout the comparison below shows which lines did arrive.
  changed.wait_for(lock, 2s, [&] { return lines.size() >= 4; });
  EXPECT_EQ(lines, (std::vector<std::string>{"host open", "text: K", "merged: SK", "host close"}));
}

}  // namespace
}  // namespace tonebridge
