// The keyer's entries of a front-end's loop list (platform/loop_contract.h): its line, read when
// readable, and its timed work (text paced onto the line, the end-of-text watch). The station's
// list holds them beside its own; a loop that drives a keyer alone (a test's) holds only them.
#pragma once

#include "keyer/uCWKeying.h"
#include "platform/loop_contract.h"

namespace tonebridge {

// `keyer` must outlive `loop`'s use of these entries.
inline void AddKeyerToLoop(TLoopContract& loop, TCWKeying& keyer) {
  loop.AddDescriptor([&keyer] { return keyer.Handle(); }, [&keyer] { keyer.ReadNow(); });
  loop.AddTimer([&keyer] { return keyer.Deadline(); }, [&keyer] { keyer.Tick(); });
}

}  // namespace tonebridge
