// The cwdaemon dialect of the interpreter, which the settings choose instead of the specified
// one: one message (the bytes of one datagram) in, requests to a cwdaemon-like keyer and
// debug-log lines out, as the cwdaemon daemon reads its messages. Keeps nothing between
// messages; what outlives a message (a reply asked for, a tune) is the keyer's.
//
// A request ends at its first NUL, as cwdaemon reads it: what follows is not looked at.
// Text is one unit: the bytes up to a '^' (which asks for a reply of the text before it once
// it has been keyed; with nothing to key before it, once the next text has been), without the
// bytes the keyer cannot key, each dropped alone. An escape request's value is a whole decimal
// number (spaces before it and a sign allowed, a trailing CR/LF ends it); a value that
// does not convert or is out of range refuses the request with a log line. Requests that would
// stop the station or change its device are never acted on; each gets one log line. A reset
// (ESC 0) stops what is being keyed, as an abort does, before it sets the start values again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/interpreter.h"

namespace tonebridge {

class TIniStore;

// How messages are read: as specified, or as cwdaemon reads them.
enum class TDialect { kTonebridge, kCwdaemon };

// "tonebridge" or "cwdaemon"; nothing for any other text.
std::optional<TDialect> ParseDialect(std::string_view text);
// The `dialect` key of the [Keyer] section: tonebridge when absent. A value that is neither
// gives tonebridge, and `problem` (when given) is set to a line that names it.
TDialect ReadDialect(const TIniStore& store, std::string* problem = nullptr);

// What becomes of a reply waiting when sending is stopped: an abort (ESC 4) sends "break"
// instead, a reset (ESC 0) drops it without a word, as cwdaemon does.
enum class TReplyOnStop { kBreak, kDrop };

// What the cwdaemon dialect drives.
class TCwdaemonKeyer {
 public:
  virtual ~TCwdaemonKeyer() = default;
  virtual void SetSpeed(uint16_t wpm) = 0;  // 5..60
  // Stops what is being keyed: the keyer's buffer cleared, the text and tunes waiting dropped,
  // the key let up.
  virtual void StopSending(TReplyOnStop waiting) = 0;
  // Start values again: the start speed and the keyer's settings (after StopSending).
  virtual void Reset() = 0;
  // `text` (only bytes IsCwdaemonTextByte takes) keyed as one unit; when `reply` is given, it
  // goes back to the sender once the text has been keyed; else a reply asked for before
  // (AskReply) goes with this text.
  virtual void SendText(const std::string& text, const std::optional<std::string>& reply) = 0;
  // The reply for the next text message.
  virtual void AskReply(const std::string& reply) = 0;
  virtual void SetTone(uint16_t hz) = 0;      // 0: sidetone off; 1..4000
  virtual void SetWeight(int8_t weight) = 0;  // -50..50
  virtual void SetPttDelay(uint16_t ms) = 0;  // 0..50
  virtual void SetPtt(bool on) = 0;           // in turn with the text
  virtual void Tune(uint8_t seconds) = 0;     // 1..10
};

// `bytes` as a log line shows them: printable ASCII as it is, a quote or a backslash after a
// backslash, any other byte as \xNN ("h\x0D\x0A"). A datagram's bytes shown so cannot start a
// line of their own.
std::string EscapedBytes(std::string_view bytes);

// The request a message carries: its bytes up to the first NUL.
std::string_view CwdaemonRequest(std::string_view message);

// The value of an escape request as cwdaemon takes it; nothing when it does not convert.
std::optional<int64_t> CwdaemonValue(std::string_view value);

// True for the requests that are never acted on (ESC 5, 6, 8, 9, b, e, f, g).
bool CwdaemonNeverActs(std::string_view message);

// Interprets one message. An empty message does nothing.
void InterpretCwdaemonMessage(std::string_view message, TCwdaemonKeyer& keyer, const LogSink& log);

}  // namespace tonebridge
