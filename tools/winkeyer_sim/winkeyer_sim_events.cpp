// The simulated keyer's device events: the cable pulled and plugged in again, the operator's pot,
// knob, paddles and a keyer that stops keying, a line that stalls or stops the host's output.
// Each runs on the simulator's thread, in a turn of its own (or in the turn of the callback that
// calls it), and returns once done.
#include <algorithm>
#include <string>

#include "tools/winkeyer_sim/winkeyer_sim.h"

namespace tonebridge {

void WinKeyerSim::ApplyHoldLocked(SimTurn& turn) {
  if (!options_.realistic) return;
  WinKeyerModelOutput out;
  model_.SetHold(hold_keying_ || options_.unresponsive, SimClock::now(), out);
  turn.Add(out, MuteLocked());
}

void WinKeyerSim::Unplug() {
  RunOnThread([this](SimTurn&) { UnplugLocked(); });
}

bool WinKeyerSim::Plug() {
  bool plugged = false;
  RunOnThread([this, &plugged](SimTurn& turn) { plugged = PlugLocked(turn); });
  return plugged;
}

void WinKeyerSim::MovePot(uint8_t pot) {
  RunOnThread([this, pot](SimTurn& turn) {
    options_.pot = pot & 0x3F;
    if (decoder_.HostMode() && !MuteLocked() && line_.Plugged()) {
      turn.steps.push_back({std::nullopt, {static_cast<uint8_t>(0x80 | *options_.pot)}, nullptr});
    }
  });
}

int WinKeyerSim::KnobWpmLocked() const {
  return settings_.pot_min + std::min<int>(options_.pot.value_or(0), settings_.pot_range);
}

int WinKeyerSim::TurnKnob(int wpm) {
  int knob = 0;
  RunOnThread([this, wpm, &knob](SimTurn& turn) {
    const int place = std::clamp(wpm - settings_.pot_min, 0, std::min(settings_.pot_range, 63));
    const bool moved = options_.pot != place;
    options_.pot = static_cast<uint8_t>(place);
    knob = KnobWpmLocked();
    if (moved && decoder_.HostMode() && !MuteLocked() && line_.Plugged()) {
      turn.steps.push_back({std::nullopt, {static_cast<uint8_t>(0x80 | place)}, nullptr});
    }
    if (!options_.realistic || options_.unresponsive) return;
    WinKeyerModelOutput out;
    model_.TurnKnob(knob, SimClock::now(), out);
    turn.Add(out, MuteLocked());
  });
  return knob;
}

void WinKeyerSim::StallLine(bool stall) {
  RunOnThread([this, stall](SimTurn&) {
    stall_ = stall;
    line_next_.reset();  // bytes in transit are taken again when the line resumes
  });
}

bool WinKeyerSim::StopHostOutput(bool stop) {
  bool done = false;
  RunOnThread([this, stop, &done](SimTurn&) { done = line_.StopHostOutput(stop); });
  if (!done || !stop) return done;
  return line_.WaitForHostStopped();
}

void WinKeyerSim::HoldKeying(bool hold) {
  RunOnThread([this, hold](SimTurn& turn) {
    hold_keying_ = hold;
    ApplyHoldLocked(turn);
  });
}

void WinKeyerSim::BreakIn(std::chrono::milliseconds paddle_time) {
  RunOnThread([this, paddle_time](SimTurn& turn) {
    if (!options_.realistic) return;
    WinKeyerModelOutput out;
    model_.BreakIn(SimClock::now(), paddle_time, out);
    turn.Add(out, MuteLocked());
  });
}

void WinKeyerSim::Paddle(const std::string& text) {
  RunOnThread([this, text](SimTurn& turn) {
    if (!options_.realistic || options_.unresponsive) return;
    WinKeyerModelOutput out;
    model_.Paddle(text, SimClock::now(), out);
    turn.Add(out, MuteLocked());
  });
}

bool WinKeyerSim::PlugLocked(SimTurn&) {
  if (line_.Plugged()) return true;
  std::string error;
  if (!line_.Plug(options_.link_path, error)) {
    error_ = error;
    return false;
  }
  ForgetHostLocked();
  return true;
}

void WinKeyerSim::UnplugLocked() {
  if (!line_.Plugged()) return;
  line_.Unplug(options_.link_path);
  ForgetHostLocked();
}

void WinKeyerSim::ForgetHostLocked() {
  decoder_ = WinKeyerDecoder(options_.stays_in_host_mode);
  model_.Reset();
  settings_ = stored_;
  line_next_.reset();
  paused_until_.reset();
  deferred_.clear();
}

}  // namespace tonebridge
