// The realistic simulated keyer through its pseudo-terminal, as a host program sees it.
#include <gtest/gtest.h>

#include <mutex>

#include "tests/support/fd_wait.h"
#include "tools/winkeyer_sim/sim_test_host.h"
#include "tools/winkeyer_sim/winkeyer_sim.h"

namespace tonebridge {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using test_support::SimHost;

constexpr auto kWait = 10s;  // the bound of every wait for something that must happen

// A realistic keyer that keys 50 times faster than real and takes bytes off the line at once,
// unless a test wants the line rate.
WinKeyerSimOptions Fast(size_t buffer_size = 128) {
  WinKeyerSimOptions options;
  options.realistic = true;
  options.buffer_size = buffer_size;
  options.time_scale = 0.02;
  options.line_byte_time = 0ns;
  return options;
}

TEST(WinKeyerSimRealismTest, BytesWrittenAheadWaitInTheQueueAndComeOffAtTheLineRate) {
  WinKeyerSimOptions options = Fast();
  options.line_byte_time.reset();  // the real 1200 baud 8N2
  WinKeyerSim sim(options);
  ASSERT_TRUE(sim.Ok()) << sim.Error();
  SimHost host(sim.SlavePath());
  host.OpenKeyer();
  ASSERT_TRUE(sim.WaitForBytes(2, kWait));

  const size_t kBurst = 60;
  const auto start = SimClock::now();
  host.WriteText(std::string(kBurst, 'E'));  // taken whole by the OS at once
  // Never more than one byte per line time off the line since the write began.
  for (size_t seen = 0; seen < kBurst;) {
    seen = sim.Received().size() - 2;
    const auto elapsed = SimClock::now() - start;
    ASSERT_LE(seen, static_cast<size_t>(elapsed / kWinKeyerByteTime)) << "after " << seen;
    ASSERT_TRUE(sim.WaitForBytes(2 + std::min(seen + 7, kBurst), kWait));
  }
  EXPECT_GE(SimClock::now() - start, static_cast<int>(kBurst) * kWinKeyerByteTime);
  // Meanwhile the rest waited in the OS queue: most of the burst was there after the first byte.
  EXPECT_GE(sim.MaxLineQueued(), kBurst / 2);
  EXPECT_TRUE(sim.WaitForIdle(kWait));
  EXPECT_EQ(sim.KeyedText(), std::string(kBurst, 'E'));
  EXPECT_EQ(sim.LostBytes(), 0u);
}

TEST(WinKeyerSimRealismTest, WaitForIdleWaitsForBytesStillOnTheLine) {
  WinKeyerSimOptions options = Fast();
  options.line_byte_time = 2ms;
  WinKeyerSim sim(options);
  ASSERT_TRUE(sim.Ok()) << sim.Error();
  SimHost host(sim.SlavePath());
  host.OpenKeyer();
  host.WriteText("CQ TEST");
  ASSERT_TRUE(sim.WaitForIdle(kWait));  // right after the write: must not see an idle keyer yet
  EXPECT_EQ(sim.Received().size(), 9u);
  EXPECT_EQ(sim.KeyedText(), "CQ TEST");
  EXPECT_EQ(sim.LineQueued(), 0u);
}

TEST(WinKeyerSimRealismTest, XoffAboveTwoThirdsThenOffAsTheBufferDrains) {
  WinKeyerSim sim(Fast(12));  // XOFF from the 9th byte on
  ASSERT_TRUE(sim.Ok()) << sim.Error();
  SimHost host(sim.SlavePath());
  host.OpenKeyer();
  sim.HoldKeying(true);  // a keyer that does not key: the buffer only fills
  host.WriteText(std::string(8, 'E'));
  EXPECT_EQ(host.Read(1), Bytes{0xC4});
  ASSERT_TRUE(sim.WaitForBytes(10, kWait));
  EXPECT_EQ(sim.Status(), 0xC4);
  host.WriteText("E");
  EXPECT_EQ(host.Read(1), Bytes{0xC5});
  EXPECT_EQ(sim.Status(), 0xC5);
  EXPECT_EQ(sim.BufferFill(), 9u);

  sim.HoldKeying(false);
  EXPECT_EQ(host.Read(2), (Bytes{0xC4, 0xC0}));
  EXPECT_TRUE(sim.WaitForIdle(kWait));
  EXPECT_EQ(sim.KeyedText(), std::string(9, 'E'));
  EXPECT_EQ(sim.MaxBufferFill(), 9u);
}

TEST(WinKeyerSimRealismTest, TextIntoAFullBufferIsLostAndCounted) {
  WinKeyerSimOptions options = Fast(12);
  std::mutex mutex;
  std::vector<size_t> losses;
  options.on_lost = [&](size_t bytes) {
    std::lock_guard lock(mutex);
    losses.push_back(bytes);
  };
  WinKeyerSim sim(options);
  ASSERT_TRUE(sim.Ok()) << sim.Error();
  SimHost host(sim.SlavePath());
  host.OpenKeyer();
  sim.HoldKeying(true);
  host.WriteText(std::string(14, 'E') +
                 "\x1b"
                 "AR");
  ASSERT_TRUE(sim.WaitForLost(5, kWait));
  EXPECT_EQ(sim.LostBytes(), 5u);
  EXPECT_EQ(sim.BufferFill(), 12u);
  EXPECT_EQ(sim.MaxBufferFill(), 12u);
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(losses, (std::vector<size_t>{1, 1, 3}));
  }
  EXPECT_EQ(host.Read(2), (Bytes{0xC4, 0xC5}));
  sim.HoldKeying(false);
  ASSERT_TRUE(sim.WaitForIdle(kWait));
  EXPECT_EQ(sim.KeyedText(), std::string(12, 'E'));
}

TEST(WinKeyerSimRealismTest, ClearBufferEmptiesItAndStopsKeying) {
  WinKeyerSimOptions options = Fast();
  options.time_scale = 1;  // PARIS at 20 WPM: 3 s each
  WinKeyerSim sim(options);
  ASSERT_TRUE(sim.Ok()) << sim.Error();
  SimHost host(sim.SlavePath());
  host.OpenKeyer();
  const std::string text = "PARIS PARIS PARIS";
  host.WriteText(text);
  EXPECT_EQ(host.Read(1), Bytes{0xC4});
  host.Write({0x0A});
  EXPECT_EQ(host.Read(1), Bytes{0xC0});
  ASSERT_TRUE(sim.WaitForIdle(kWait));
  EXPECT_EQ(sim.BufferFill(), 0u);
  const std::string before = sim.KeyedText();
  EXPECT_LT(before.size(), text.size());
  EXPECT_EQ(text.compare(0, before.size(), before), 0) << before;

  host.WriteText("E");  // the next text is keyed right after what was keyed before the clear
  ASSERT_TRUE(sim.WaitForKeyed(before.size() + 1, kWait));
  EXPECT_EQ(sim.KeyedText(), before + "E");
  EXPECT_EQ(host.Read(2), (Bytes{0xC4, 0xC0}));
}

TEST(WinKeyerSimRealismTest, StatusAndPotRequestsAndPotMoves) {
  WinKeyerSimOptions options = Fast();
  options.pot = 12;
  WinKeyerSim sim(options);
  ASSERT_TRUE(sim.Ok()) << sim.Error();
  SimHost host(sim.SlavePath());
  sim.MovePot(20);  // host closed: nothing is sent
  host.OpenKeyer();
  host.Write({0x15, 0x07});
  EXPECT_EQ(host.Read(2), (Bytes{0xC0, 0x94}));
  sim.HoldKeying(true);
  host.Write({'E', 0x15});
  EXPECT_EQ(host.Read(2), (Bytes{0xC4, 0xC4}));  // the change, then the answer
  sim.MovePot(33);
  EXPECT_EQ(host.Read(1), Bytes{0xA1});
  host.Write({0x07});
  EXPECT_EQ(host.Read(1), Bytes{0xA1});
  EXPECT_EQ(host.Read(1, 200ms), Bytes{});
}

TEST(WinKeyerSimRealismTest, EchoesCharactersAsTheyAreKeyed) {
  WinKeyerSimOptions options = Fast();
  options.echo = true;
  std::mutex mutex;
  std::string keyed;
  options.on_keyed = [&](const WinKeyerKeyed& k) {
    std::lock_guard lock(mutex);
    keyed += k.merged ? "<" + k.text + ">" : k.text;
  };
  WinKeyerSim sim(options);
  ASSERT_TRUE(sim.Ok()) << sim.Error();
  SimHost host(sim.SlavePath());
  host.OpenKeyer();
  host.Write({'C', 'Q', ' ', 0x1B, 'S', 'K', 0x1C, 40, 'E'});
  EXPECT_EQ(host.Read(8), (Bytes{0xC4, 'C', 'Q', ' ', 'S', 'K', 'E', 0xC0}));
  ASSERT_TRUE(sim.WaitForIdle(kWait));  // the callbacks of the last turn have run too
  EXPECT_EQ(sim.KeyedText(), "CQ SKE");
  std::lock_guard lock(mutex);
  EXPECT_EQ(keyed, "CQ <SK>E");
  const std::vector<WinKeyerKeyed> records = sim.Keyed();
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[3].wpm, 20);
  EXPECT_EQ(records[4].wpm, 40);
}

TEST(WinKeyerSimRealismTest, BreakInEmptiesTheBufferWithTwoStatusBytes) {
  WinKeyerSimOptions options = Fast();
  options.time_scale = 1;
  WinKeyerSim sim(options);
  ASSERT_TRUE(sim.Ok()) << sim.Error();
  SimHost host(sim.SlavePath());
  host.OpenKeyer();
  host.WriteText("PARIS PARIS");
  EXPECT_EQ(host.Read(1), Bytes{0xC4});
  sim.BreakIn(50ms);
  EXPECT_EQ(sim.BufferFill(), 0u);
  EXPECT_EQ(host.Read(2), (Bytes{0xC2, 0xC0}));
  ASSERT_TRUE(sim.WaitForIdle(kWait));
  EXPECT_LT(sim.KeyedText().size(), 5u);
}

TEST(WinKeyerSimRealismTest, AStalledLineFillsTheQueueUntilTheHostCannotWrite) {
  WinKeyerSim sim;  // the ideal keyer stalls too
  ASSERT_TRUE(sim.Ok()) << sim.Error();
  SimHost host(sim.SlavePath(), O_NONBLOCK);
  sim.StallLine(true);
  const Bytes chunk(1024, 'E');
  size_t written = 0;
  for (;;) {
    const ssize_t n = ::write(host.Fd(), chunk.data(), chunk.size());
    if (n < 0) {
      ASSERT_EQ(errno, EAGAIN);
      break;
    }
    written += static_cast<size_t>(n);
    ASSERT_LT(written, 10u << 20) << "the queue never filled";
  }
  EXPECT_GT(written, 1000u);
  EXPECT_FALSE(test_support::WaitForEvents(host.Fd(), POLLOUT, 0));  // a blocking write waits
  EXPECT_TRUE(sim.Received().empty());
  EXPECT_GT(sim.LineQueued(), 0u);
  EXPECT_FALSE(sim.WaitForIdle(0ms));

  sim.StallLine(false);
  ASSERT_TRUE(sim.WaitForBytes(written, kWait));
  EXPECT_EQ(sim.Received(), Bytes(written, 'E'));
  EXPECT_TRUE(test_support::WaitForEvents(host.Fd(), POLLOUT, 0));
}

TEST(WinKeyerSimRealismTest, AStoppedHostOutputTakesNotEvenOneByteUntilItStartsAgain) {
  WinKeyerSim sim;
  ASSERT_TRUE(sim.Ok()) << sim.Error();
  SimHost host(sim.SlavePath(), O_NONBLOCK);
  ASSERT_TRUE(sim.StopHostOutput(true));
  const uint8_t byte = 'E';
  EXPECT_EQ(::write(host.Fd(), &byte, 1), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_FALSE(test_support::WaitForEvents(host.Fd(), POLLOUT, 0));  // a blocking write waits
  EXPECT_EQ(host.Read(1, 0ms), Bytes{}) << "the stop character reached the host";

  ASSERT_TRUE(sim.StopHostOutput(false));
  EXPECT_TRUE(test_support::WaitForEvents(host.Fd(), POLLOUT, 0));
  ASSERT_EQ(::write(host.Fd(), &byte, 1), 1);
  ASSERT_TRUE(sim.WaitForBytes(1, kWait));
  EXPECT_EQ(sim.Received(), Bytes{'E'});
}

TEST(WinKeyerSimRealismTest, TheIdealKeyerKeysNothingAndStaysIdle) {
  WinKeyerSim sim;
  ASSERT_TRUE(sim.Ok()) << sim.Error();
  SimHost host(sim.SlavePath());
  host.OpenKeyer();
  sim.HoldKeying(true);  // does nothing here
  host.Write({'E', 'E', 0x15});
  EXPECT_EQ(host.Read(1), Bytes{0xC0});
  EXPECT_EQ(sim.Status(), 0xC0);
  EXPECT_EQ(sim.KeyedText(), "");
  EXPECT_EQ(sim.BufferFill(), 0u);
}

}  // namespace
}  // namespace tonebridge
