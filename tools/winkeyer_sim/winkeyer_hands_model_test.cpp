// The simulated keyer's own hands: the three ways firmwares treat a knob turn under a host, the
// serial echo at the end of a letter or at its start, and the paddle's echo with break-in.
#include <gtest/gtest.h>

#include "tools/winkeyer_sim/winkeyer_decoder.h"
#include "tools/winkeyer_sim/winkeyer_model.h"

namespace tonebridge {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// A keyer in host mode that takes `bytes` at t0 + `at`.
struct HostKeyer {
  explicit HostKeyer(WinKeyerModelOptions options) : model(options) { Feed({0x00, 0x02}, 0ms); }
  void Feed(const Bytes& bytes, SimClock::duration at) {
    for (const uint8_t byte : bytes) {
      if (std::optional<WinKeyerEvent> event = decoder.Feed(byte)) model.Take(*event, t0 + at, out);
    }
  }
  Bytes Echoes() const {
    Bytes echoes;
    for (const uint8_t byte : out.bytes) {
      if (byte < 0x80) echoes.push_back(byte);
    }
    return echoes;
  }
  SimClock::time_point t0{};
  WinKeyerModel model;
  WinKeyerDecoder decoder;
  WinKeyerModelOutput out;
};

TEST(SimKnob, EachFirmwareTreatsATurnUnderAHostSpeedItsOwnWay) {
  struct Case {
    WinKeyerKnob knob;
    int after_turn;   // with 02 20 in force, the knob turned to 30
    int after_02_00;  // then 02 00
    int after_turn2;  // then the knob turned to 15
  };
  const Case cases[] = {
      {WinKeyerKnob::kReportOnly, 20, 30, 15},
      {WinKeyerKnob::kSpeedAtOnce, 30, 30, 15},
      {WinKeyerKnob::kNever, 20, 20, 20},
  };
  for (const Case& c : cases) {
    WinKeyerModelOptions options;
    options.knob = c.knob;
    HostKeyer keyer(options);
    keyer.Feed({0x02, 20}, 1ms);
    keyer.model.TurnKnob(30, keyer.t0 + 2ms, keyer.out);
    EXPECT_EQ(keyer.model.Wpm(), c.after_turn) << static_cast<int>(c.knob);
    keyer.model.SetKnobWpm(30);
    keyer.Feed({0x02, 0x00}, 3ms);
    EXPECT_EQ(keyer.model.Wpm(), c.after_02_00) << static_cast<int>(c.knob);
    keyer.model.TurnKnob(15, keyer.t0 + 4ms, keyer.out);
    EXPECT_EQ(keyer.model.Wpm(), c.after_turn2) << static_cast<int>(c.knob);
  }
}

TEST(SimEcho, TheModeRegistersSerialEchoComesAtTheLettersEndOrAtItsStart) {
  for (const bool at_start : {false, true}) {
    WinKeyerModelOptions options;
    options.echo_at_start = at_start;
    HostKeyer keyer(options);
    keyer.model.SetMode(0x04);         // 0E 04, serial echo
    keyer.Feed({0x02, 20, 'T'}, 0ms);  // T: one dash, 180 ms at 20 WPM
    keyer.model.Advance(keyer.t0 + 179ms, keyer.out);
    EXPECT_EQ(keyer.Echoes(), at_start ? Bytes{'T'} : Bytes{}) << at_start;
    keyer.model.Advance(keyer.t0 + 181ms, keyer.out);
    EXPECT_EQ(keyer.Echoes(), Bytes{'T'}) << at_start;
  }
}

TEST(SimPaddle, ThePaddleBreaksInAndItsLettersAreEchoedWithItsEchoOn) {
  HostKeyer keyer({});
  keyer.model.SetMode(0x40);  // 0E 40, paddle echo
  keyer.Feed({0x02, 20, 'C', 'Q'}, 0ms);
  keyer.model.Paddle("TU", keyer.t0 + 100ms, keyer.out);
  EXPECT_NE(keyer.model.Status() & kWinKeyerBreakIn, 0) << "host text broken into";
  EXPECT_EQ(keyer.model.Fill(), 0u) << "the buffer emptied";
  // T: 3 dots, echoed 2 dots after its end (at 60 ms a dot: 100 + 180 + 120 ms).
  keyer.model.Advance(keyer.t0 + 399ms, keyer.out);
  EXPECT_EQ(keyer.Echoes(), Bytes{});
  keyer.model.Advance(keyer.t0 + 400ms, keyer.out);
  EXPECT_EQ(keyer.Echoes(), Bytes{'T'});
  keyer.model.Advance(keyer.t0 + 2s, keyer.out);
  EXPECT_EQ(keyer.Echoes(), (Bytes{'T', 'U'}));
  EXPECT_EQ(keyer.model.Status() & kWinKeyerBreakIn, 0) << "the break-in is over";
  EXPECT_EQ(keyer.model.KeyedText(), "") << "the C was cut short";
}

}  // namespace
}  // namespace tonebridge
