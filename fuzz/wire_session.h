// The keyer session on the wire, line call by line call: the grammar of the bytes after the
// open, what each byte read means, and how a session begins (the open) and ends (the host
// close, a lost line). After the open the wire is commands and units, one byte per write call.
// Commands come whole: 02 n, 05 a b, 07, 08, 0A, 15, 1E (only right before 02) and the host
// close 00 03 (then the drain, then the port closed); no command inside a unit; each command
// only for its call. Units leave the queue only by being written, or all at once: at an abort
// 0A (silently), a break-in status, a host close or a lost line (their characters told as not
// keyed, exactly). Text asked while the line is lost is told too; while closed, it is nothing.
// A silent keyer: 15 only while text waits; the line counts as lost with 1001 only when a 15
// had no byte from the keyer for 1 s. Any other loss needs a failed write or read.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/call_rules.h"
#include "fuzz/flow_rules.h"
#include "fuzz/line_end.h"
#include "fuzz/open_rules.h"
#include "fuzz/speed_rules.h"
#include "fuzz/text_rules.h"
#include "fuzz/wire_units.h"
#include "keyer/keyer_time.h"
#include "tests/keyer/recording_serial_line.h"

namespace tonebridge::fuzz {

class TWireSession {
 public:
  // `speed`: the stored speed; `on_open_pause` is called at each pause of an open with its
  // number (from 0), and must outlive the session.
  TWireSession(uint16_t speed, const std::function<void(size_t pause)>& on_open_pause)
      : speed_(speed), on_open_pause_(on_open_pause) {}

  TLineEnd& Line() { return line_; }
  const TLineEnd& Line() const { return line_; }
  bool Active() const { return session_; }
  // The stored speed, stepped by the text's '+' and '-'.
  uint16_t Speed() const { return speed_; }
  void SetSpeed(uint16_t speed) { speed_ = speed; }
  bool Gated() const { return flow_.Gated(); }
  bool Xoff() const { return flow_.Xoff(); }
  size_t PendingBytes() const { return text_.PendingBytes(); }
  // Text or a speed waits to be written.
  bool Waiting() const { return !text_.Idle() || speed_rules_.Waiting(); }
  // Nothing waits and no 15 is unanswered: nothing for a deadline to do.
  bool Idle() const { return !Waiting() && !flow_.Unanswered(); }
  // Within the pause after 02 n, or a speed waits for its turn.
  bool InPause() const { return speed_rules_.Paused(now_) || speed_rules_.Waiting(); }
  // In session, nothing waits, no pause, no XOFF, a free line that does not fail.
  bool Quiet() const {
    return session_ && !Waiting() && !speed_rules_.Paused(now_) && !flow_.Xoff() &&
           text_.FreeAt(now_) && !line_.Failing();
  }

  // Before a call at `now`, whose asks and outcome go to `call`.
  void Begin(KeyerClock::time_point now, TWireCall& call) {
    now_ = now;
    call_ = &call;
    drained_ = false;
    expect_close_ = false;
    after_00_ = false;
    after_03_ = false;
    speed_rules_.BeginCall();
    text_.BeginCall();
  }
  // Text asked: its units wait in turn (those beyond what the queue holds are refused, their
  // characters told); the speeds its steps set go to `speeds_after`. Gives the units queued.
  size_t AskText(std::string_view text, std::vector<uint16_t>& speeds_after) {
    if (!session_) {
      if (lost_) {
        call_->told += static_cast<size_t>(
            std::count_if(text.begin(), text.end(), [](char c) { return c != '+' && c != '-'; }));
      }
      return 0;
    }
    speeds_after.clear();
    size_t units = 0;
    for (size_t i = 0; i < text.size(); ++i) {
      const uint16_t before = speed_;
      TWireUnit unit = TextUnits(text.substr(i, 1), speed_).front();
      if (text_.PendingBytes() + unit.bytes.size() > kMaxWaiting) {
        if (unit.character) ++call_->told;
        speed_ = before;  // a step refused is not taken
        continue;
      }
      if (!unit.character) speeds_after.push_back(speed_);
      text_.Queue(std::move(unit));
      ++units;
    }
    return units;
  }
  void AskSpeed(uint16_t speed) {
    speed_ = speed;
    if (session_) speed_rules_.Ask(speed);
  }
  // The text waiting is dropped (asked for: not told), whatever the wire does; of the speeds
  // waiting only the last is kept.
  void AskStop() {
    if (!session_) return;
    text_.DropPending();
    speed_rules_.Stop();
  }
  // `speed`: the facade's speed when the owner set it directly.
  void AskOpen(std::string device, std::optional<uint16_t> speed) {
    lost_ = false;  // text is told as not keyed from a lost line until the next open
    device_ = std::move(device);
    if (speed) speed_ = *speed;
  }

  // The call's record, each line call held to the rules.
  void Take(const test_support::TLineRecord& record) {
    for (at_ = 0; at_ < record.size(); ++at_) Take(record[at_]);
  }
  // After the record: nothing it began is left unfinished, and its time is the clock's.
  void EndCall(KeyerClock::time_point now) const {
    const TRuleFailure& failure = call_->failure;
    if (expect_close_) failure.Fail("the port not closed after a failed write", "");
    text_.EndCall(failure);
    speed_rules_.EndCall(failure);
    if (now_ != now) {
      failure.Fail("the record's pauses and quiet periods do not add up to the clock", "");
    }
  }

 private:
  // What a byte written in the session is. Text may hold any byte, so a command is known by
  // its place: the parameters of a command, the rest of a unit, the drain before 02 and 1E,
  // the call that asks for 00, 0A, 08, 05 and 07. A 15 is the status request unless the text's
  // next unit is 15 and XOFF does not hold it (the targets never ask for text with 15 in it).
  enum class Role { kRest, kParameter, kCommand, kUnit };

  [[noreturn]] void Fail(const std::string& rule, const std::string& detail) const {
    call_->failure.Fail(rule, detail);
  }
  TWireAsk::Kind Asked() const { return call_->ask.kind; }

  void Take(const test_support::TLineCall& call);
  void Write(uint8_t byte);
  Role RoleOf(uint8_t byte, bool drained) const;
  void Command(uint8_t byte, bool fails);
  void Parameter(uint8_t byte, bool fails);
  void UnitStart(uint8_t byte, bool fails);
  void OutsideSession(uint8_t byte, bool drained, bool fails);
  void Read(uint8_t byte);
  void Closed();
  void EndSession();
  void Open();

  TWireCall* call_ = nullptr;
  size_t at_ = 0;  // in the call's record
  KeyerClock::time_point now_{};

  // The line.
  TLineEnd line_;
  std::string device_;
  bool drained_ = false;
  bool expect_close_ = false;

  // The session.
  bool session_ = false;
  bool lost_ = false;
  uint16_t speed_;
  TTextRules text_;
  TSpeedRules speed_rules_;
  TFlowRules flow_;
  int param_left_ = 0;
  test_support::Bytes params_;
  uint8_t command_ = 0;
  bool after_00_ = false;
  bool after_03_ = false;
  bool drained_after_03_ = false;
  const std::function<void(size_t pause)>& on_open_pause_;
};

}  // namespace tonebridge::fuzz
