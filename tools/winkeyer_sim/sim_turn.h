// What one turn of the simulator's thread produced, reported and written once its lock is
// released: the notes for the realistic keyer's callbacks first, then the bytes for the host in
// order (an event's answer right after the event is reported).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "tools/winkeyer_sim/winkeyer_decoder.h"
#include "tools/winkeyer_sim/winkeyer_model.h"

namespace tonebridge {

struct SimTurn {
  struct Step {
    std::optional<WinKeyerEvent> event;
    std::vector<uint8_t> bytes;
    std::function<void()> hook;  // AtBytes(): runs before the event is reported
  };
  std::vector<Step> steps;
  WinKeyerModelOutput notes;

  // Adds what the model did; its bytes go out unless the keyer is silent.
  void Add(WinKeyerModelOutput& out, bool silent) {
    if (!silent && !out.bytes.empty()) {
      steps.push_back({std::nullopt, std::move(out.bytes), nullptr});
    }
    notes.keyed.insert(notes.keyed.end(), out.keyed.begin(), out.keyed.end());
    notes.lost.insert(notes.lost.end(), out.lost.begin(), out.lost.end());
    notes.statuses.insert(notes.statuses.end(), out.statuses.begin(), out.statuses.end());
    notes.key.insert(notes.key.end(), out.key.begin(), out.key.end());
    out = {};
  }
};

}  // namespace tonebridge
