// The rules a WinKeyer's serial line must keep, checked on the recording line's record after
// every call on the keyer facade. They are written from the host protocol (doc/protocol.md and
// the WinKeyer's host commands) and do not work out what the backend writes: each byte, read
// and pause is held to the rules, whatever design the backend has. Each concept keeps its own
// rules: the open (fuzz/open_rules.h), the session's grammar (fuzz/wire_session.h), the text
// and its pacing (fuzz/text_rules.h), the speed (fuzz/speed_rules.h), XOFF (fuzz/flow_rules.h)
// and what a call reports (fuzz/call_rules.h). This one holds each call to what it asks:
//
// - The first byte of text asked on a quiet, free line goes in the call. A speed asked outside
//   the pause after 02 n and with none waiting goes in the call; so do 0A, 00 03, 08, 05 a b, 07.
// - The timer: with nothing waiting and no 15 unanswered, no deadline.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/call_rules.h"
#include "fuzz/wire_session.h"
#include "fuzz/wire_units.h"
#include "keyer/keyer_backend.h"
#include "keyer/keyer_time.h"
#include "tests/keyer/recording_serial_line.h"

namespace tonebridge::fuzz {

using namespace std::chrono_literals;
using test_support::TLineCall;
using test_support::TLineRecord;

class TWireRules {
 public:
  explicit TWireRules(uint16_t speed) : session_(speed, on_open_pause) {}
  TWireRules(const TWireRules&) = delete;
  TWireRules& operator=(const TWireRules&) = delete;

  // The keyer's end of the line (see TLineEnd).
  void HangUp() { session_.Line().hung_up = true; }
  void FailWrites(int code) { session_.Line().write_error = code; }
  // Called at each pause of an open with its number (from 0): the keyer's turn.
  std::function<void(size_t pause)> on_open_pause;

  // Before a call: the clock, and what the call asks.
  void Begin(KeyerClock::time_point now) {
    call_ = {};
    session_.Begin(now, call_);
    in_pause_at_begin_ = session_.InPause();
    quiet_at_begin_ = session_.Quiet();
    speed_before_ = session_.Speed();
    session_was_ = session_.Active();
    units_asked_ = 0;
  }
  void AskText(std::string_view text) {
    call_.ask.kind = TWireAsk::kText;
    units_asked_ += session_.AskText(text, speeds_after_);
  }
  void AskSpeed(uint16_t speed) {
    call_.ask.kind = TWireAsk::kSpeed;
    call_.ask.value = speed;
    session_.AskSpeed(speed);
  }
  void AskStop() {
    call_.ask.kind = TWireAsk::kStop;
    session_.AskStop();
  }
  void AskClose() { call_.ask.kind = TWireAsk::kClose; }
  // `speed`: the facade's speed when the owner set it directly.
  void AskOpen(std::string device, std::optional<uint16_t> speed = std::nullopt) {
    call_.ask.kind = TWireAsk::kOpen;
    session_.AskOpen(std::move(device), speed);
  }
  void AskBackspace() { call_.ask.kind = TWireAsk::kBackspace; }
  void AskPotRange(uint16_t min, uint16_t max) {
    call_.ask.kind = TWireAsk::kPotRange;
    call_.ask.params = {static_cast<uint8_t>(min & 0xFF), static_cast<uint8_t>(max & 0xFF)};
    min_speed_ = min;
  }
  void AskPotQuery() { call_.ask.kind = TWireAsk::kPotQuery; }
  void AskOther() { call_.ask.kind = TWireAsk::kOther; }

  // After the call: its record, the clock, the reports, the characters the call itself told as
  // not keyed, and the facade's fields.
  void End(const std::string& what, const TLineRecord& record, KeyerClock::time_point now,
           const std::vector<TKeyerReport>& reports, size_t told_by_call,
           const TFacadeView& facade) {
    call_.failure.what = what;
    call_.failure.record = &record;
    session_.Take(record);
    session_.EndCall(now);
    CheckAsk(facade);
    CheckReports(call_.failure, reports, told_by_call, call_.told, call_.loss);
    CheckFacade(facade);
    call_.failure.record = nullptr;
  }

  // At the end of an input, after the timer ran until nothing waits: nothing asked is left,
  // unless XOFF holds it or the line fails.
  void Finish() const {
    if (!session_.Active() || session_.Line().Failing() || session_.Xoff()) return;
    if (session_.Waiting()) call_.failure.Fail("end", "text or speeds still waiting, not held", "");
  }

  // XOFF holds the next unit (unless a stale XOFF lets it pass).
  bool Gated() const { return session_.Gated(); }
  // The keyer's last word was XOFF: text may wait on it.
  bool Xoff() const { return session_.Xoff(); }
  size_t PendingBytes() const { return session_.PendingBytes(); }

 private:
  [[noreturn]] void Fail(const std::string& rule, const std::string& detail) const {
    call_.failure.Fail(rule, detail);
  }

  void CheckAsk(const TFacadeView& facade) {
    const bool sure = !session_.Line().Failing() && !call_.loss.lost;
    const TWireWritten& written = call_.written;
    switch (call_.ask.kind) {
      case TWireAsk::kText:
        if (quiet_at_begin_ && sure && units_asked_ > 0 && call_.units_begun == 0) {
          Fail("text on a quiet line not written in the call", "");
        }
        break;
      case TWireAsk::kSpeed:
        if (session_was_ && sure && !in_pause_at_begin_ && written.speeds != 1) {
          Fail("a speed command that waits", "");
        }
        break;
      case TWireAsk::kStop:
        if (session_was_ && sure && written.stops != 1) Fail("an abort not written at once", "");
        break;
      case TWireAsk::kClose:
        if (session_was_ && !call_.loss.lost && written.closes != 1) Fail("no host close", "");
        if (session_.Active()) Fail("still in session after a close", "");
        break;
      case TWireAsk::kBackspace:
        if (session_was_ && sure && written.backspaces != 1) Fail("08 not written", "");
        break;
      case TWireAsk::kPotRange:
        if (session_was_ && sure && written.pot_ranges != 1) Fail("05 a b not written", "");
        break;
      case TWireAsk::kPotQuery: {
        const auto want = static_cast<uint16_t>(min_speed_ + call_.pot_reading);
        if (facade.pot_speed && *facade.pot_speed != want) {
          Fail("the pot's speed", std::to_string(*facade.pot_speed) + ", the rules want " +
                                      std::to_string(min_speed_ + call_.pot_reading));
        }
        break;
      }
      default:
        break;
    }
  }

  void CheckFacade(const TFacadeView& facade) {
    if (facade.active != session_.Active()) Fail("Active", std::to_string(facade.active));
    outcome_.Check(call_.failure, facade, call_.open);
    if (facade.speed != session_.Speed()) {
      // A line lost within a text: the steps after the loss were not taken.
      const bool taken =
          call_.loss.lost && call_.ask.kind == TWireAsk::kText &&
          (facade.speed == speed_before_ || std::find(speeds_after_.begin(), speeds_after_.end(),
                                                      facade.speed) != speeds_after_.end());
      if (!taken) {
        Fail("Speed",
             std::to_string(facade.speed) + ", the rules want " + std::to_string(session_.Speed()));
      }
      session_.SetSpeed(facade.speed);
    }
    if (session_.Active() && session_.Idle() && facade.deadline) {
      Fail("a deadline while nothing waits", "");
    }
  }

  TWireCall call_;
  bool in_pause_at_begin_ = false;
  bool quiet_at_begin_ = false;
  bool session_was_ = false;
  size_t units_asked_ = 0;
  uint16_t speed_before_ = 0;
  std::vector<uint16_t> speeds_after_;
  uint16_t min_speed_ = 5;
  TOpenOutcomeRules outcome_;
  TWireSession session_;
};

}  // namespace tonebridge::fuzz
