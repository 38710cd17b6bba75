// The keyer as the command server sees it: what both dialects ask of it, what the server asks
// when it forwards messages to a cwdaemon, and the count of text that never reached it. The
// program hands the server the keyer facade through TFacadeKeyer (server/facade_keyer.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/status.h"
#include "server/interpreter.h"

namespace tonebridge {

// SetSpeed, StopSending and SendText are the interpreter's; the cwdaemon dialect sets the
// speed and aborts through them as well.
class TServerKeyer : public TKeyerCommands {
 public:
  // The cwdaemon dialect, on an open WinKeyer (else nothing happens): text in cwdaemon's
  // characters as one unit; a keyer command in turn with the text (18 n PTT); one at once.
  virtual void SendCwdaemonText(const std::string& text) = 0;
  virtual void QueueKeyerCommand(const std::vector<uint8_t>& bytes) = 0;
  virtual void SendKeyerCommand(const std::vector<uint8_t>& bytes) = 0;
  // The keyer's own timed key-down, in turn with the text; KeyUp lets it up at once.
  virtual void Tune(uint8_t seconds) = 0;
  virtual void KeyUp() = 0;
  // `keyed` once the keyer has finished the text it is keying now, or else the next text;
  // replaces a watch set before. An abort, a close or a lost line drop it uncalled.
  virtual void WhenKeyed(std::function<void()> keyed) = 0;
  virtual void ForgetWhenKeyed() = 0;
  virtual bool WatchingKeyed() const = 0;

  // True while the keyer is a cwdaemon, open or not: the cwdaemon dialect's messages go on to
  // it as they came instead of being carried out here.
  virtual bool Forwarding() const = 0;
  // Sends `message` (not empty) to the cwdaemon as one datagram; `characters` is what it would
  // key, counted as not keyed (TakeNotKeyed) when it cannot go or the cwdaemon is wanted but not
  // there yet. While its line is closed otherwise the message is dropped without a failure.
  virtual TStatus Forward(std::string_view message, size_t characters) = 0;
  // Every datagram the cwdaemon sends back (its replies), while set.
  virtual void SetForwardedReplies(std::function<void(const std::string&)> on_reply) = 0;

  // The characters handed to SendText since the last call that never reached the keyer.
  virtual size_t TakeNotKeyed() = 0;
  // The text of one message is complete (the keyer's record of what went on the air counts
  // by message).
  virtual void EndOfMessage() {}
};

}  // namespace tonebridge
