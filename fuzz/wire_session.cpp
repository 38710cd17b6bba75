/*
 * Replays the recorded line calls of one request against a model of the keyer's byte stream and
 * stops at the first mismatch, as Fail does not return. Take sorts the calls: writes go through
 * RoleOf to the text, speed and flow rules, reads update the flow or the pot reading, and a
 * connect or close starts or ends the session. One-shot flags such as drained_, after_00_ and
 * expect_close_ carry what one call demands of the next. Begin must have set call_ and now_ first,
 * because every path reports through call_.
 */
#include "fuzz/wire_session.h"

namespace tonebridge::fuzz {

using test_support::TLineCall;

void TWireSession::Take(const TLineCall& call) {
  // A call that the speed rules take as part of their hold ends here, before the failed-write
  // check and the switch below.
  if (speed_rules_.TakeHold(call_->failure, call)) return;
  if (expect_close_ && call.kind != TLineCall::Kind::kClose) {
    Fail("a failed write not followed by the port's close", "");
  }
  switch (call.kind) {
    case TLineCall::Kind::kWrite:
      // Fail throws the call out here, so bytes[0] below exists.
      if (call.bytes.size() != 1) Fail("a write call of other than one byte", HexBytes(call.bytes));
      return Write(call.bytes[0]);
    case TLineCall::Kind::kRead:
      return Read(call.bytes[0]);
    case TLineCall::Kind::kQuiet:
      if (session_ && Asked() != TWireAsk::kPotQuery) Fail("a wait for the keyer's answer", "");
      now_ += std::chrono::milliseconds(call.value);
      return;
    case TLineCall::Kind::kPause:
      if (session_ && Asked() != TWireAsk::kPotQuery && Asked() != TWireAsk::kBackspace &&
          Asked() != TWireAsk::kPotRange) {
        Fail("a pause in the call", std::to_string(call.value) + " ms");
      }
      now_ += std::chrono::milliseconds(call.value);
      return;
    case TLineCall::Kind::kDrain:
      // (The recording line's clock does not move at a drain: the bytes count as in flight.)
      drained_ = true;
      if (after_03_) drained_after_03_ = true;
      return;
    case TLineCall::Kind::kClose:
      return Closed();
    case TLineCall::Kind::kConnect:
      if (Asked() != TWireAsk::kOpen) Fail("a connect outside an open", call.text);
      return Open();
    default:
      Fail("a line call outside an open", test_support::Describe({call}));
  }
}

void TWireSession::Write(uint8_t byte) {
  // A drain counts for the next write alone: exchange clears it whatever that byte turns out to
  // be, so a later 02 or 1E cannot lean on an old drain.
  const bool drained = std::exchange(drained_, false);
  const bool fails = line_.Failing();
  if (after_00_) {  // the host close
    after_00_ = false;
    if (byte != 0x03) Fail("00 not followed by 03", HexBytes({byte}));
    after_03_ = true;
    return;
  }
  if (!session_) return OutsideSession(byte, drained, fails);
  // The role is fixed before any rule object changes state, since RoleOf asks whether the byte
  // falls inside a unit or a command begun earlier.
  const Role role = RoleOf(byte, drained);
  text_.Written(call_->failure, now_, role == Role::kUnit, role == Role::kRest);
  // Set before the byte is handled, because Command clears it again for the 00 of a host close.
  if (fails) expect_close_ = true;  // the write fails; the line is let go at once
  if (role == Role::kRest) return text_.Rest(call_->failure, byte, now_, fails);
  if (role == Role::kParameter) return Parameter(byte, fails);
  speed_rules_.CheckWrite(call_->failure, byte, now_, role == Role::kCommand);
  if (role == Role::kUnit) return UnitStart(byte, fails);
  Command(byte, fails);
}

// The order of the tests decides: an unfinished unit or command claims the byte before its value
// is looked at. A '+' at speed 16 gives 1C 15, and that 15 is the new speed 21, not a status
// request.
TWireSession::Role TWireSession::RoleOf(uint8_t byte, bool drained) const {
  if (text_.InUnit()) return Role::kRest;
  if (param_left_ > 0) return Role::kParameter;
  const TWireAsk::Kind asked = Asked();
  const bool command = (byte == 0x00 && (asked == TWireAsk::kClose || asked == TWireAsk::kOpen)) ||
                       (byte == 0x02 && (drained || speed_rules_.Want02())) ||
                       (byte == 0x1E && drained) || (byte == 0x0A && asked == TWireAsk::kStop) ||
                       (byte == 0x15 && (flow_.Gated() || !text_.NextStartsWith(0x15))) ||
                       (byte == 0x08 && asked == TWireAsk::kBackspace) ||
                       (byte == 0x05 && asked == TWireAsk::kPotRange) ||
                       (byte == 0x07 && asked == TWireAsk::kPotQuery);
  return command ? Role::kCommand : Role::kUnit;
}

void TWireSession::Command(uint8_t byte, bool fails) {
  TWireWritten& written = call_->written;
  switch (byte) {
    case 0x00:
      ++written.closes;
      after_00_ = true;
      // The host close is no longer the session's: its failure loses no line.
      expect_close_ = false;
      call_->told += text_.DropPending();
      EndSession();
      return;
    case 0x02:
      params_ = {speed_rules_.Command02(call_->failure)};
      param_left_ = 1;
      command_ = 0x02;
      text_.Sent(now_);
      return;
    case 0x1E:
      speed_rules_.Command1E(call_->failure);
      text_.Sent(now_);
      return;
    case 0x0A:
      ++written.stops;
      // The attempt is counted, but a 0A that failed did not reach the keyer, so the flow and
      // speed rules keep their state.
      if (fails) return;
      flow_.Cleared(now_);
      speed_rules_.Cleared();
      text_.Sent(now_);
      return;
    case 0x15:
      if (text_.NoneWaiting() && !text_.UnitDoneAt(now_)) Fail("15 while no text waits", "");
      if (fails) return;
      flow_.Asked(now_);
      text_.Sent(now_);
      return;
    case 0x08:
      ++written.backspaces;
      text_.Sent(now_);
      return;
    case 0x05:
      ++written.pot_ranges;
      params_ = call_->ask.params;
      param_left_ = 2;
      command_ = 0x05;
      text_.Sent(now_);
      return;
    case 0x07:
      ++written.pot_queries;
      text_.Sent(now_);
      return;
    default:
      Fail("a command byte without a rule", HexBytes({byte}));
  }
}

void TWireSession::Parameter(uint8_t byte, bool fails) {
  // Indexes from the end: for 05 a b, param_left_ 2 gives params_[0] and 1 gives params_[1].
  const uint8_t want = params_[params_.size() - static_cast<size_t>(param_left_)];
  if (byte != want) Fail("a command's parameter", Expected(byte, want));
  if (fails) return;
  --param_left_;
  text_.Sent(now_);
  // A speed counts as written once its n has gone out; the last parameter of 05 ends here without
  // touching the speed rules.
  if (param_left_ > 0 || command_ != 0x02) return;
  ++call_->written.speeds;
  speed_rules_.Written02(now_);
}

void TWireSession::UnitStart(uint8_t byte, bool fails) {
  if (flow_.Gated()) Fail("a unit begun while the keyer said XOFF", HexBytes({byte}));
  const std::optional<TWireUnit> unit = text_.Begin(call_->failure, byte, now_, fails);
  if (!unit) return;  // not on the wire: it waits still, and goes with the line
  flow_.UnitBegun();
  if (!unit->character) speed_rules_.StepBegun();
  ++call_->units_begun;
}

void TWireSession::OutsideSession(uint8_t byte, bool drained, bool fails) {
  // Only the speed command of a port that an open left connected without a session.
  if (param_left_ > 0) {
    param_left_ = 0;
    if (byte != params_[0]) Fail("a command's parameter", Expected(byte, params_[0]));
    if (!fails) ++call_->written.speeds;
    return;
  }
  if (Asked() == TWireAsk::kPotQuery && byte == 0x07) {
    ++call_->written.pot_queries;
    return;
  }
  if (Asked() != TWireAsk::kSpeed || byte != 0x02 || !drained) {
    Fail("a write outside the keyer session", HexBytes({byte}));
  }
  // One byte carries the speed, so the low eight bits are expected: 300 is checked as 2C (44).
  params_ = {static_cast<uint8_t>(call_->ask.value & 0xFF)};
  if (!fails) param_left_ = 1;
}

void TWireSession::Read(uint8_t byte) {
  if (!session_) {
    if (Asked() != TWireAsk::kPotQuery) Fail("a read outside the keyer session", "");
    // The top two bits 10 mark a pot byte and the low six hold the reading: 9F gives 31.
    if ((byte & 0xC0) == 0x80) call_->pot_reading = byte & 0x3F;
    return;
  }
  // Comes before the byte is sorted, so that an echo or a pot byte also counts as a sign of life
  // from the keyer.
  flow_.Heard();
  if ((byte & 0xC0) == 0x80) {
    if (Asked() == TWireAsk::kPotQuery) call_->pot_reading = byte & 0x3F;
    return;
  }
  if ((byte & 0xC0) != 0xC0) return;  // an echo
  if ((byte & 0x02) != 0) {           // break-in: the keyer's buffer is empty
    call_->told += text_.DropPending();
    flow_.BrokeIn();
    return;
  }
  flow_.Status(byte, now_);
}

// The port was closed: after the host close, or because the line was lost.
void TWireSession::Closed() {
  // Both are taken before LetGo, as they must describe the line as it was when the port closed.
  const bool failing = line_.Failing();
  const int error = line_.WriteError();
  line_.LetGo();
  // The orderly end: Command already ended the session at 00, so no loss is recorded.
  if (after_03_) {
    if (!drained_after_03_) Fail("00 03 not drained before the port's close", "");
    after_03_ = false;
    drained_after_03_ = false;
    return;
  }
  expect_close_ = false;
  if (!session_) {
    // An open lets go a port connected to another device; a host close after a lost line
    // still closes the port.
    if (Asked() != TWireAsk::kOpen && Asked() != TWireAsk::kClose) {
      Fail("a close outside a session", "");
    }
    return;
  }
  TWireLoss& loss = call_->loss;
  loss.lost = true;
  const bool silent = flow_.Silent(now_);
  // A failed line's own error wins over silence; silent_allowed still records that the silence
  // alone would have justified the loss.
  loss.code = failing ? error : silent ? 1001 : 0;
  loss.silent_allowed = silent;
  if (loss.code == 0) Fail("the line let go, nothing failed", "");
  call_->told += text_.DropPending();
  EndSession();
  lost_ = true;
}

void TWireSession::EndSession() {
  session_ = false;
  text_.End();
  speed_rules_.End();
  flow_.Reset();
  // Drops a command cut off between its bytes; otherwise the first byte of the next session would
  // be checked as its parameter.
  param_left_ = 0;
}

// The start-up exchange, from the connect on.
void TWireSession::Open() {
  lost_ = false;  // also when the host close before it found the line lost
  call_->open =
      CheckOpenExchange(call_->failure, at_, now_, line_, device_, speed_, on_open_pause_);
  // An open that does not become active leaves session_ false, so later writes are judged by
  // OutsideSession.
  if (!call_->open->active) return;
  session_ = true;
  lost_ = false;
  flow_.Reset();
  speed_rules_.Start();
  text_.Start(now_);
}

}  // namespace tonebridge::fuzz
