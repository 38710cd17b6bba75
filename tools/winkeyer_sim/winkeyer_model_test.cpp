#include "tools/winkeyer_sim/winkeyer_model.h"

#include <gtest/gtest.h>

#include "tools/winkeyer_sim/morse.h"

namespace tonebridge {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

TEST(MorseTest, ElementLengthsInDots) {
  struct Case {
    const char* letters;
    int dots;
  };
  const Case cases[] = {
      {"E", 1},  {"T", 3},  {"A", 5},   {"a", 5},
      {"0", 19}, {"?", 15}, {"AR", 13},  // A, 1-dot gap, R: no character gap inside a merged pair
      {"", 0},   {" ", 0},  {"#", 0},   {"E#", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(MorseElementDots(c.letters), c.dots) << c.letters;
  EXPECT_EQ(MorseCode('Q'), "--.-");
  EXPECT_EQ(MorseCode('/'), "-..-.");
  EXPECT_EQ(MorseCode('<'), ".-.-.");
}

// The model fed through the decoder as the simulator feeds it, on a clock the test moves.
class WinKeyerModelTest : public ::testing::Test {
 protected:
  using TimePoint = SimClock::time_point;

  void Open(WinKeyerModelOptions options = {}) {
    model_ = WinKeyerModel(options);
    decoder_ = WinKeyerDecoder(options.stays_in_host_mode);
    out_ = {};
    Feed({0x00, 0x02}, 0ms);
    EXPECT_TRUE(model_.HostMode());
  }
  // Host bytes completed on the line at t0 + `at`.
  void Feed(const Bytes& bytes, SimClock::duration at) {
    for (uint8_t b : bytes) {
      if (std::optional<WinKeyerEvent> event = decoder_.Feed(b))
        model_.Take(*event, t0_ + at, out_);
    }
  }
  void At(SimClock::duration at) { model_.Advance(t0_ + at, out_); }
  // The bytes the keyer sent since the last call.
  Bytes Sent() {
    Bytes bytes;
    bytes.swap(out_.bytes);
    return bytes;
  }
  SimClock::duration Since(TimePoint t) const { return t - t0_; }

  const TimePoint t0_ = SimClock::now();
  WinKeyerDecoder decoder_;
  WinKeyerModel model_;
  WinKeyerModelOutput out_;
};

constexpr auto kDot20 = 60ms;  // one dot at 20 WPM

// The key output: a tune 19 n in its turn for n seconds, ended early by a clear buffer, the
// key-up 0B 00 or the host close; the immediate key 0B n.
TEST_F(WinKeyerModelTest, TheKeyGoesDownForATuneOrTheImmediateKey) {
  struct Feeding {
    Bytes bytes;
    SimClock::duration at;
  };
  struct Change {
    bool down;
    SimClock::duration at;
    bool operator==(const Change&) const = default;
  };
  struct Case {
    const char* what;
    std::vector<Feeding> feeds;
    std::vector<Change> expected;  // after everything is due
    std::string keyed;
  };
  const Case cases[] = {
      {"a tune keys down for its seconds", {{{0x19, 2}, 0ms}}, {{true, 0ms}, {false, 2s}}, ""},
      // E: one dot and the three-dot gap.
      {"a tune waits for the text before it, and the text after it for the tune",
       {{{'E', 0x19, 1, 'E'}, 0ms}},
       {{true, 4 * kDot20}, {false, 4 * kDot20 + 1s}},
       "EE"},
      {"a clear buffer ends it at once",
       {{{0x19, 2, 'E'}, 0ms}, {{0x0A}, 500ms}},
       {{true, 0ms}, {false, 500ms}},
       ""},
      {"the key-up ends it, and what waits behind it goes on",
       {{{0x19, 2, 'E'}, 0ms}, {{0x0B, 0x00}, 700ms}},
       {{true, 0ms}, {false, 700ms}},
       "E"},
      {"the host close ends it",
       {{{0x19, 5}, 0ms}, {{0x00, 0x03}, 1s}},
       {{true, 0ms}, {false, 1s}},
       ""},
      {"the immediate key",
       {{{0x0B, 0x01}, 100ms}, {{0x0B, 0x00}, 400ms}},
       {{true, 100ms}, {false, 400ms}},
       ""},
      {"a key-up while the key is up changes nothing", {{{0x0B, 0x00}, 100ms}}, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Open();
    for (const Feeding& feed : c.feeds) Feed(feed.bytes, feed.at);
    At(20s);
    std::vector<Change> changes;
    for (const WinKeyerKeyChange& change : out_.key) {
      changes.push_back({change.down, Since(change.at)});
    }
    EXPECT_EQ(changes, c.expected);
    EXPECT_EQ(model_.KeyedText(), c.keyed);
    EXPECT_FALSE(model_.KeyDown());
  }
}

TEST_F(WinKeyerModelTest, ParisWithItsWordSpaceTakesFiftyDots) {
  Open();
  Feed({'P', 'A', 'R', 'I', 'S', ' '}, 0ms);
  EXPECT_EQ(Sent(), Bytes{0xC4});  // busy
  At(50 * kDot20 - 1ns);
  EXPECT_EQ(Sent(), Bytes{});
  EXPECT_EQ(model_.KeyedText(), "PARIS ");
  At(50 * kDot20);
  EXPECT_EQ(Sent(), Bytes{0xC0});
  EXPECT_TRUE(model_.Idle());

  // Each character starts 3 dots after the last element of the one before; the space has no
  // elements and starts 3 dots after S.
  const std::vector<WinKeyerKeyed>& keyed = model_.Keyed();
  ASSERT_EQ(keyed.size(), 6u);
  const int starts[] = {0, 14, 22, 32, 38, 46};
  const int ends[] = {11, 19, 29, 35, 43, 46};
  for (size_t i = 0; i < keyed.size(); ++i) {
    EXPECT_EQ(Since(keyed[i].start), starts[i] * kDot20) << i;
    EXPECT_EQ(Since(keyed[i].end), ends[i] * kDot20) << i;
    EXPECT_EQ(keyed[i].wpm, 20);
  }
}

TEST_F(WinKeyerModelTest, MergedPairKeysAsOneCharacterAndTimeScaleShrinksEverything) {
  WinKeyerModelOptions options;
  options.time_scale = 0.5;
  Open(options);
  Feed({0x1B, 'A', 'R', 'E'}, 0ms);
  At(1s);
  ASSERT_EQ(model_.Keyed().size(), 2u);
  const WinKeyerKeyed& pair = model_.Keyed()[0];
  EXPECT_EQ(pair.text, "AR");
  EXPECT_TRUE(pair.merged);
  EXPECT_EQ(pair.end - pair.start, 13 * kDot20 / 2);
  EXPECT_EQ(Since(model_.Keyed()[1].start), 16 * kDot20 / 2);
  EXPECT_EQ(model_.KeyedText(), "ARE");
}

TEST_F(WinKeyerModelTest, SpeedChangesBufferedImmediateAndClamped) {
  Open();
  Feed({'E', 0x1C, 40, 'E', 0x1E, 'E'}, 0ms);
  At(10s);
  ASSERT_EQ(model_.Keyed().size(), 3u);
  EXPECT_EQ(model_.Keyed()[0].wpm, 20);
  EXPECT_EQ(model_.Keyed()[1].wpm, 40);
  EXPECT_EQ(model_.Keyed()[1].end - model_.Keyed()[1].start, 30ms);  // one dot at 40 WPM
  EXPECT_EQ(Since(model_.Keyed()[1].start), 4 * kDot20);
  EXPECT_EQ(Since(model_.Keyed()[2].start), 4 * kDot20 + 4 * 30ms);
  EXPECT_EQ(model_.Keyed()[2].wpm, 20);  // 0x1E: back to the speed of the last 0x02

  struct Case {
    Bytes bytes;
    int wpm;
  };
  const Case cases[] = {{{0x02, 0}, 5}, {{0x02, 200}, 99}, {{0x02, 35}, 35}, {{0x02, 4}, 5}};
  for (const Case& c : cases) {
    Feed(c.bytes, 10s);
    EXPECT_EQ(model_.Wpm(), c.wpm) << int(c.bytes[1]);
  }
  Feed({0x1C, 0, 'T'}, 10s);
  At(20s);
  EXPECT_EQ(model_.Keyed().back().wpm, 5);
  EXPECT_EQ(model_.Keyed().back().end - model_.Keyed().back().start, 3 * 240ms);
}

TEST_F(WinKeyerModelTest, XoffAboveTwoThirdsAndLossWhenFull) {
  struct Case {
    size_t buffer_size;
    size_t last_without_xoff;  // bytes held with XOFF still off
  };
  const Case cases[] = {{128, 85}, {12, 8}, {3, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.buffer_size);
    WinKeyerModelOptions options;
    options.buffer_size = c.buffer_size;
    Open(options);
    model_.SetHold(true, t0_, out_);
    Feed(Bytes(c.last_without_xoff, 'E'), 0ms);
    EXPECT_EQ(Sent(), Bytes{0xC4});
    EXPECT_EQ(model_.Fill(), c.last_without_xoff);
    Feed({'E'}, 0ms);
    EXPECT_EQ(Sent(), Bytes{0xC5});
    Feed(Bytes(c.buffer_size - c.last_without_xoff - 1, 'E'), 0ms);
    EXPECT_EQ(model_.Fill(), c.buffer_size);
    EXPECT_EQ(model_.Lost(), 0u);
    Feed({'T', 0x1B, 'A', 'R', 0x1C, 30}, 0ms);  // none fits: lost whole, 1 + 3 + 2 bytes
    EXPECT_EQ(model_.Lost(), 6u);
    EXPECT_EQ(out_.lost, (std::vector<size_t>{1, 3, 2}));
    EXPECT_EQ(model_.MaxFill(), c.buffer_size);
    EXPECT_EQ(Sent(), Bytes{});

    // Released, the keyer drains an E every 4 dots: XOFF goes off when the fill drops to two
    // thirds, busy when the last E ends.
    model_.SetHold(false, t0_, out_);
    const auto xoff_off = static_cast<int>(c.buffer_size - c.last_without_xoff - 1) * 4 * kDot20;
    if (xoff_off > 0ms) {
      At(xoff_off - 1ns);
      EXPECT_EQ(Sent(), Bytes{});
      At(xoff_off);
    }
    EXPECT_EQ(Sent(), Bytes{0xC4});
    At(static_cast<int>(c.buffer_size) * 4 * kDot20 - 1ns);
    EXPECT_EQ(Sent(), Bytes{});
    At(static_cast<int>(c.buffer_size) * 4 * kDot20);
    EXPECT_EQ(Sent(), Bytes{0xC0});
    EXPECT_EQ(model_.KeyedText(), std::string(c.buffer_size, 'E'));
    EXPECT_EQ(out_.statuses, (Bytes{0xC4, 0xC5, 0xC4, 0xC0}));
  }
}

TEST_F(WinKeyerModelTest, ClearBufferStopsKeyingAndBackspaceTakesBackTheLastCharacter) {
  Open();
  Feed({'T', 'E', 'S', 'T'}, 0ms);
  EXPECT_EQ(model_.Fill(), 3u);  // T is keying, E S T wait
  Feed({0x08}, 1ms);             // takes back the last T
  Feed({0x1C, 30, 0x08}, 2ms);   // a speed command is not taken back
  EXPECT_EQ(model_.Fill(), 4u);
  At(6 * kDot20);  // T (3 dots) and its gap have ended; E keying
  EXPECT_EQ(model_.KeyedText(), "T");
  Feed({0x0A}, 6 * kDot20 + 10ms);  // E is cut: not keyed
  EXPECT_EQ(Sent(), (Bytes{0xC4, 0xC0}));
  EXPECT_TRUE(model_.Idle());
  EXPECT_EQ(model_.Fill(), 0u);
  At(1min);
  EXPECT_EQ(model_.KeyedText(), "T");
  EXPECT_EQ(Sent(), Bytes{});
  Feed({'E'}, 1min);  // keys again after a clear
  At(2min);
  EXPECT_EQ(model_.KeyedText(), "TE");
}

TEST_F(WinKeyerModelTest, EchoesEachCharacterWhenItsLastElementEnds) {
  WinKeyerModelOptions options;
  options.echo = true;
  Open(options);
  Feed({'C', ' ', 0x1B, 'S', 'K'}, 0ms);
  EXPECT_EQ(Sent(), Bytes{0xC4});
  At(11 * kDot20 - 1ns);  // C: -.-. is 11 dots
  EXPECT_EQ(Sent(), Bytes{});
  At(11 * kDot20);
  EXPECT_EQ(Sent(), Bytes{'C'});
  At(1min);
  EXPECT_EQ(Sent(), (Bytes{' ', 'S', 'K', 0xC0}));

  // No echo, no status before host open or after host close; text is not even buffered.
  Feed({0x00, 0x03, 'E'}, 1min);
  At(2min);
  EXPECT_EQ(Sent(), Bytes{});
  EXPECT_FALSE(model_.HostMode());
  EXPECT_EQ(model_.KeyedText(), "C SK");
}

TEST_F(WinKeyerModelTest, BreakInEmptiesTheBufferAndReportsTheStatusTwice) {
  Open();
  Feed({'T', 'E', 'S', 'T'}, 0ms);
  EXPECT_EQ(Sent(), Bytes{0xC4});
  model_.BreakIn(t0_ + 1ms, 100ms, out_);
  EXPECT_EQ(Sent(), Bytes{0xC2});
  EXPECT_EQ(model_.Fill(), 0u);
  Feed({'E'}, 50ms);  // waits for the paddles to be let go
  EXPECT_EQ(Sent(), Bytes{0xC6});
  At(101ms - 1ns);
  EXPECT_EQ(Sent(), Bytes{});
  At(101ms);
  EXPECT_EQ(Sent(), Bytes{0xC4});
  At(1min);
  EXPECT_EQ(Sent(), Bytes{0xC0});
  EXPECT_EQ(model_.KeyedText(), "E");
  EXPECT_EQ(Since(model_.Keyed()[0].start), 101ms);
}

TEST_F(WinKeyerModelTest, BufferedWaitSetsTheWaitBit) {
  WinKeyerModelOptions options;
  options.time_scale = 0.5;
  Open(options);
  Feed({0x1A, 2, 'E'}, 0ms);  // 2 s scaled to 1 s, then E
  EXPECT_EQ(Sent(), Bytes{0xD4});
  At(1s - 1ns);
  EXPECT_EQ(Sent(), Bytes{});
  At(1s);
  EXPECT_EQ(Sent(), Bytes{0xC4});
  At(2s);
  EXPECT_EQ(Sent(), Bytes{0xC0});
  ASSERT_EQ(model_.Keyed().size(), 1u);
  EXPECT_EQ(Since(model_.Keyed()[0].start), 1s);
}

TEST_F(WinKeyerModelTest, FarnsworthAndPttLeadInSlowTheKeying) {
  constexpr auto kDot10 = 120ms;  // one dot at 10 WPM
  constexpr auto kDot30 = 40ms;
  // Farnsworth 30 at 10 WPM: elements at 30 WPM, the spaces stretched so that PARIS takes 50
  // dots of 10 WPM: (50 * 120 - 31 * 40) / 19 ms each.
  constexpr auto kStretched = std::chrono::nanoseconds(50 * kDot10 - 31 * kDot30) / 19;
  struct Case {
    const char* name;
    int farnsworth;
    int ptt_lead;  // 10 ms units
    int ptt_tail;
    SimClock::duration first_start, first_length, second_start;
  };
  const Case cases[] = {
      {"plain", 0, 0, 0, 0ms, kDot10, 4 * kDot10},
      {"Farnsworth below the speed does nothing", 5, 0, 0, 0ms, kDot10, 4 * kDot10},
      {"Farnsworth above the speed", 30, 0, 0, 0ms, kDot30, kDot30 + 3 * kStretched},
      {"PTT lead-in before each character after the PTT dropped", 0, 20, 0, 200ms, kDot10,
       200ms + 4 * kDot10 + 200ms},
      {"a tail that lasts past the gap keeps the PTT on", 0, 20, 40, 200ms, kDot10,
       200ms + 4 * kDot10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WinKeyerModelOptions options;
    options.wpm = 10;
    Open(options);
    model_.SetTiming(c.farnsworth, c.ptt_lead, c.ptt_tail);
    Feed({'E', 'E'}, 0ms);
    At(1min);
    ASSERT_EQ(model_.Keyed().size(), 2u);
    EXPECT_EQ(Since(model_.Keyed()[0].start), c.first_start);
    EXPECT_EQ(model_.Keyed()[0].end - model_.Keyed()[0].start, c.first_length);
    EXPECT_EQ(Since(model_.Keyed()[1].start), c.second_start);
  }
}

TEST_F(WinKeyerModelTest, AKeyerThatStaysInHostModeKeepsBufferingAfterTheHostClose) {
  for (const bool stays : {false, true}) {
    SCOPED_TRACE(stays);
    WinKeyerModelOptions options;
    options.stays_in_host_mode = stays;
    Open(options);
    Feed({'T', 0x00, 0x03}, 0ms);  // the host close also empties the buffer
    EXPECT_EQ(model_.HostMode(), stays);
    Feed({'E'}, 1s);
    At(1min);
    EXPECT_EQ(model_.KeyedText(), stays ? "E" : "");
    EXPECT_EQ(Sent(), stays ? (Bytes{0xC4, 0xC4, 0xC0}) : (Bytes{0xC4}));
  }
}

}  // namespace
}  // namespace tonebridge
