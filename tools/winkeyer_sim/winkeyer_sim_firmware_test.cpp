// Firmware behaviours of the simulated keyer beyond the manual's ideal one: host commands with
// their parameter counts and the settings they leave, a keyer that stays in host mode after
// the host close, a stale XOFF, a buffered speed that outlasts a speed command, a buffer that
// outlives the host, a keyer that reads nothing for a while after the host close, a keyer that
// stops answering, and the hook that acts at a chosen byte.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>

#include "tests/support/fd_wait.h"
#include "tools/winkeyer_sim/recorded_settings.h"
#include "tools/winkeyer_sim/sim_test_host.h"
#include "tools/winkeyer_sim/winkeyer_sim.h"

namespace tonebridge {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using test_support::SimHost;

constexpr auto kWait = 10s;
const Bytes kExchange = {0x0D, 0x0D, 0x0D, 0x00, 0x04, 0x14};  // sync bytes and echo test

// Whatever the keyer has sent once it has answered everything written so far.
Bytes Answers(WinKeyerSim& sim, SimHost& host) {
  EXPECT_TRUE(sim.WaitUntilAnswered(kWait));
  return host.Read(64, 50ms);
}

TEST(WinKeyerFirmwareTest, EveryHostCommandTakesItsParameterBytes) {
  const std::pair<uint8_t, size_t> commands[] = {
      {0x01, 1}, {0x02, 1}, {0x03, 1}, {0x04, 2}, {0x05, 3}, {0x07, 0},
      {0x08, 0}, {0x09, 1}, {0x0A, 0}, {0x0B, 1}, {0x0D, 1}, {0x0E, 1},
      {0x13, 0}, {0x15, 0}, {0x1B, 2}, {0x1C, 1}, {0x1E, 0},
  };
  for (const auto& [command, params] : commands) {
    SCOPED_TRACE(testing::Message() << std::hex << int(command));
    Bytes bytes = {0x00, 0x02, command};
    bytes.insert(bytes.end(), params, 'A');
    bytes.push_back('E');  // the first byte after the parameters is text again
    const std::vector<WinKeyerEvent> events = DecodeWinKeyer(bytes);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1].bytes.size(), 1 + params);
    EXPECT_EQ(events[2].Describe(), "text: E");
  }
  // Admin commands keep their meaning in host mode.
  EXPECT_EQ(DescribeWinKeyer({0x00, 0x02, 0x00, 0x04, 0x14, 0x00, 0x03}),
            (std::vector<std::string>{"host open", "echo: 20", "host close"}));
}

TEST(WinKeyerFirmwareTest, CommandsInHostModeRecordTheSettingsTheyChange) {
  const WinKeyerSettings stored;
  const auto with = [&stored](auto change) {
    WinKeyerSettings s = stored;
    change(s);
    return s;
  };
  struct Case {
    const char* name;
    Bytes bytes;  // after the host open
    WinKeyerSettings expected;
  };
  const Case cases[] = {
      {"Farnsworth", {0x0D, 0x13}, with([](auto& s) { s.farnsworth = 19; })},
      {"PTT lead and tail", {0x04, 0x14, 0x0A}, with([](auto& s) {
         s.ptt_lead = 20;
         s.ptt_tail = 10;
       })},
      {"pot range", {0x05, 0x05, 0x37, 0x00}, with([](auto& s) {
         s.pot_min = 5;
         s.pot_range = 55;
       })},
      {"mode register", {0x0E, 0x18}, with([](auto& s) { s.mode = 0x18; })},
      {"pin configuration", {0x09, 0x0D}, with([](auto& s) { s.pins = 0x0D; })},
      {"weight", {0x03, 0x3C}, with([](auto& s) { s.weight = 60; })},
      {"sidetone", {0x01, 0x08}, with([](auto& s) { s.sidetone = 8; })},
      {"key down", {0x0B, 0x01}, with([](auto& s) { s.key_down = true; })},
      {"key down and up", {0x0B, 0x01, 0x0B, 0x00}, stored},
      {"speed", {0x02, 0x1E}, with([](auto& s) { s.speed = 30; })},
      {"buffered speed", {0x1C, 0x28}, with([](auto& s) { s.buffered_speed = 40; })},
      {"buffered speed cancelled", {0x1C, 0x28, 0x1E}, stored},
      {"buffered speed cleared", {0x1C, 0x28, 0x0A}, stored},
      {"the host close restores the stored settings",
       {0x0D, 0x13, 0x04, 0x14, 0x00, 0x0B, 0x01, 0x02, 0x1E, 0x00, 0x03},
       stored},
      {"the host open leaves them", {0x0D, 0x13, 0x00, 0x02}, with([](auto& s) {
         s.farnsworth = 19;
       })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WinKeyerDecoder decoder(true);
    WinKeyerSettings settings = stored;
    Bytes bytes = {0x00, 0x02};
    bytes.insert(bytes.end(), c.bytes.begin(), c.bytes.end());
    for (uint8_t b : bytes) {
      if (std::optional<WinKeyerEvent> event = decoder.Feed(b)) {
        ApplyWinKeyerCommand(settings, *event, stored);
      }
    }
    EXPECT_EQ(settings.Describe(), c.expected.Describe());
  }
  // Before the host open the keyer takes no such command.
  WinKeyerSettings settings = stored;
  for (const WinKeyerEvent& event : DecodeWinKeyer({0x0D, 0x13, 0x0B, 0x01})) {
    ApplyWinKeyerCommand(settings, event, stored);
  }
  EXPECT_EQ(settings, stored);
}

// The start-up exchange twice after a host close, as a host started twice sends it.
TEST(WinKeyerFirmwareTest, AKeyerThatStaysInHostModeTakesTheSyncBytesAsFarnsworth) {
  for (const bool stays : {false, true}) {
    SCOPED_TRACE(stays);
    WinKeyerSimOptions options;
    options.stays_in_host_mode = stays;
    WinKeyerSim sim(options);
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    SimHost host(sim.SlavePath());
    host.OpenKeyer();
    host.Write({0x0D, 0x13, 0x00, 0x03});  // Farnsworth, host close: the stored settings again
    EXPECT_TRUE(sim.WaitUntilAnswered(kWait));
    EXPECT_EQ(sim.HostMode(), stays);
    EXPECT_EQ(sim.Settings(), sim.StoredSettings());

    // 0D 0D: Farnsworth 13; 0D 00: Farnsworth off; 04 14 waits for its tail byte.
    host.Write(kExchange);
    EXPECT_EQ(Answers(sim, host), stays ? Bytes{} : Bytes{0x14});
    // 0D completes 04 14 0D (lead-in 200 ms, tail 130 ms); 0D 0D: Farnsworth 13; then the echo.
    host.Write(kExchange);
    EXPECT_EQ(Answers(sim, host), Bytes{0x14});
    host.Write({0x00, 0x02});
    EXPECT_EQ(Answers(sim, host), Bytes{23});
    WinKeyerSettings left = sim.StoredSettings();
    if (stays) {
      left.farnsworth = 13;
      left.ptt_lead = 20;
      left.ptt_tail = 13;
    }
    EXPECT_EQ(sim.Settings().Describe(), left.Describe());

    host.Write({0x00, 0x03});
    EXPECT_TRUE(sim.WaitUntilAnswered(kWait));
    EXPECT_EQ(sim.Settings(), sim.StoredSettings());
    EXPECT_EQ(sim.HostMode(), stays);
  }
}

WinKeyerSimOptions Fast() {
  WinKeyerSimOptions options;
  options.realistic = true;
  options.time_scale = 0.02;
  options.line_byte_time = 0ns;
  return options;
}

TEST(WinKeyerFirmwareTest, AStickyXoffOutlastsTheClearBufferUntilACommandLeavesTheBuffer) {
  for (const bool sticky : {false, true}) {
    SCOPED_TRACE(sticky);
    WinKeyerSimOptions options = Fast();
    options.buffer_size = 12;  // XOFF from the 9th byte on
    options.sticky_xoff = sticky;
    WinKeyerSim sim(options);
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    SimHost host(sim.SlavePath());
    host.OpenKeyer();
    sim.HoldKeying(true);
    host.WriteText(std::string(9, 'E'));
    EXPECT_EQ(Answers(sim, host), (Bytes{0xC4, 0xC5}));
    host.Write({0x0A});
    EXPECT_EQ(Answers(sim, host), Bytes{sticky ? uint8_t{0xC1} : uint8_t{0xC0}});
    host.Write({0x15});
    EXPECT_EQ(Answers(sim, host), Bytes{sticky ? uint8_t{0xC1} : uint8_t{0xC0}});
    sim.HoldKeying(false);
    EXPECT_EQ(Answers(sim, host), Bytes{});  // nothing has left the buffer yet
    host.WriteText("E");
    ASSERT_TRUE(sim.WaitForKeyed(1, kWait));
    ASSERT_TRUE(sim.WaitForIdle(kWait));
    EXPECT_EQ(Answers(sim, host), (Bytes{0xC4, 0xC0}));
  }
}

TEST(WinKeyerFirmwareTest, AStickyBufferedSpeedOutlastsASpeedCommand) {
  struct Case {
    const char* name;
    bool sticky;
    Bytes between;  // after E at the buffered speed 40, before the last E
    int last_wpm;
  };
  const Case cases[] = {
      {"speed command", false, {0x02, 15}, 15},
      {"speed command, sticky", true, {0x02, 15}, 40},
      {"speed command then cancel, sticky", true, {0x02, 15, 0x1E}, 15},
      {"clear buffer, sticky", true, {0x02, 15, 0x0A}, 15},
      {"host close and open, sticky", true, {0x00, 0x03, 0x00, 0x02}, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WinKeyerSimOptions options = Fast();
    options.sticky_buffered_speed = c.sticky;
    WinKeyerSim sim(options);
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    SimHost host(sim.SlavePath());
    host.OpenKeyer();
    host.Write({0x1C, 40, 'E'});
    ASSERT_TRUE(sim.WaitForKeyed(1, kWait));
    ASSERT_TRUE(sim.WaitForIdle(kWait));
    host.Write(c.between);
    host.WriteText("E");
    ASSERT_TRUE(sim.WaitForKeyed(2, kWait));
    EXPECT_EQ(sim.Keyed()[0].wpm, 40);
    EXPECT_EQ(sim.Keyed()[1].wpm, c.last_wpm);
  }
}

TEST(WinKeyerFirmwareTest, ABufferThatOutlivesTheHostIsKeyedOnAfterTheHostCloseAndOpen) {
  for (const bool outlives : {false, true}) {
    SCOPED_TRACE(outlives);
    WinKeyerSimOptions options = Fast();
    options.buffer_outlives_host = outlives;
    WinKeyerSim sim(options);
    ASSERT_TRUE(sim.Ok()) << sim.Error();
    SimHost host(sim.SlavePath());
    host.OpenKeyer();
    sim.HoldKeying(true);
    host.WriteText("EEEEE");
    host.Write({0x00, 0x03, 0x00, 0x02});
    ASSERT_TRUE(sim.WaitUntilAnswered(kWait));
    EXPECT_EQ(sim.BufferFill(), outlives ? 5u : 0u);
    sim.HoldKeying(false);
    ASSERT_TRUE(sim.WaitForIdle(kWait));
    EXPECT_EQ(sim.KeyedText(), outlives ? "EEEEE" : "");
    // The clear buffer in host mode empties it all the same.
    sim.HoldKeying(true);
    host.WriteText("EEEEE");
    host.Write({0x0A});
    ASSERT_TRUE(sim.WaitUntilAnswered(kWait));
    sim.HoldKeying(false);
    ASSERT_TRUE(sim.WaitForIdle(kWait));
    EXPECT_EQ(sim.KeyedText(), outlives ? "EEEEE" : "");
  }
}

TEST(WinKeyerFirmwareTest, AfterTheHostCloseAPausingKeyerReadsNothingForItsPause) {
  WinKeyerSimOptions options;
  options.host_close_pause = 200ms;
  WinKeyerSim sim(options);
  ASSERT_TRUE(sim.Ok()) << sim.Error();
  SimHost host(sim.SlavePath());
  host.OpenKeyer();
  host.Write({0x00, 0x03, 0x00, 0x04, 0x14});
  // However slow this machine, the answer cannot come before the pause is over.
  EXPECT_EQ(host.Read(1, 150ms), Bytes{});
  EXPECT_EQ(host.Read(1, kWait), Bytes{0x14});
  EXPECT_EQ(sim.Received(), (Bytes{0x00, 0x02, 0x00, 0x03, 0x00, 0x04, 0x14}));
}

TEST(WinKeyerFirmwareTest, AKeyerThatStopsAnsweringStillReadsItsLine) {
  WinKeyerSimOptions options = Fast();
  options.line_byte_time.reset();  // 1200 baud: the line is read, not left to fill
  WinKeyerSim sim(options);
  ASSERT_TRUE(sim.Ok()) << sim.Error();
  SimHost host(sim.SlavePath());
  host.OpenKeyer();
  sim.SetUnresponsive(true);
  EXPECT_TRUE(sim.Unresponsive());
  const Bytes asked = {0x15, 0x00, 0x04, 0x14, 'E', 'E', 0x07};
  host.Write(asked);
  ASSERT_TRUE(sim.WaitForBytes(2 + asked.size(), kWait));
  ASSERT_TRUE(sim.WaitForIdle(kWait));
  EXPECT_EQ(Answers(sim, host), Bytes{});
  EXPECT_EQ(sim.KeyedText(), "");

  sim.SetUnresponsive(false);  // back: it answers and keys what comes now
  host.Write({0x15, 'E'});
  ASSERT_TRUE(sim.WaitForKeyed(1, kWait));
  ASSERT_TRUE(sim.WaitForIdle(kWait));
  EXPECT_EQ(Answers(sim, host), (Bytes{0xC0, 0xC4, 0xC0}));
}

TEST(WinKeyerFirmwareTest, AtBytesActsOnceAtTheChosenByteBeforeTheKeyerAnswers) {
  WinKeyerSim sim;
  ASSERT_TRUE(sim.Ok()) << sim.Error();
  SimHost host(sim.SlavePath());
  std::atomic<int> opens = 0;
  sim.AtBytes({0x00, 0x02}, [&opens] { ++opens; });
  sim.AtBytes({0x00, 0x04, 0x14}, [&sim] { sim.Unplug(); });
  host.Write({0x00, 0x02, 0x00, 0x02});
  EXPECT_EQ(Answers(sim, host), (Bytes{23, 23}));
  EXPECT_EQ(opens, 1);
  host.Write({0x00, 0x04, 0x13});  // not the sequence
  EXPECT_EQ(Answers(sim, host), Bytes{0x13});
  host.Write({0x00, 0x04, 0x14});  // unplugged at its last byte: no answer
  EXPECT_TRUE(test_support::WaitForEvents(host.Fd(), POLLHUP));
  EXPECT_FALSE(sim.Plugged());
  EXPECT_EQ(host.Read(1, 0ms), Bytes{});
}

}  // namespace
}  // namespace tonebridge
