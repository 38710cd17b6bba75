// Flow control on the WinKeyer's line: what the keyer's status bytes say of its input buffer,
// and whether the keyer is still there. While the keyer says XOFF its buffer is nearly full,
// and the next unit of text waits in the line queue (never the rest of one that has begun); a
// long XOFF is asked about (a status byte can be lost), and an XOFF while the keyer is not busy
// may be stale (a firmware that keeps reporting it after its buffer emptied): it is asked once,
// and if the answer says the same, one unit goes past it. Text in flight to a keyer that has
// said nothing for kSilenceQuery is asked for the status (the silence probe); a keyer that then
// sends no byte within kAnswerLimit is not answering. Flow control writes its status requests
// 15 itself; a write that fails goes to the line's failure sink.
#pragma once

#include <chrono>
#include <optional>

#include "keyer/winkeyer_line.h"
#include "keyer/winkeyer_queue.h"
#include "keyer/winkeyer_reply.h"

namespace tonebridge {

class TWinKeyerFlow {
 public:
  // XOFF for this long with text waiting: ask for the status ...
  static constexpr std::chrono::seconds kXoffQuery{2};
  // ... and again this often until it clears.
  static constexpr std::chrono::seconds kXoffQueryRepeat{1};
  // Text in flight and nothing heard from the keyer for this long: it is asked for its status ...
  static constexpr std::chrono::seconds kSilenceQuery{2};
  // ... and a keyer that sends no byte within this much more is not answering: the line is
  // handled as lost, with this error.
  static constexpr std::chrono::seconds kAnswerLimit{1};
  static constexpr int kNotAnswering = 1001;
  static constexpr char kNotAnsweringText[] = "WinKeyer not answering";

  // `line` and `queue` must outlive this object.
  TWinKeyerFlow(TWinKeyerLine& line, TWinKeyerQueue& queue) : line_(line), queue_(queue) {}

  // A new session: no XOFF, no clear buffer, quiet from now.
  void Reset();
  // XOFF no longer holds (the keyer's buffer is empty), and no check of a stale one is pending.
  void ForgetXoff();
  // The session is over: no probe is pending either.
  void End();

  // A byte came from the keyer: it is alive.
  void Heard();
  // Text is about to be queued: a keyer that had nothing in flight was idle, not silent.
  void TextComing();
  // The clear buffer 0A went: status bytes read up to two byte times after it were on their
  // way before it, and their XOFF is the emptied buffer's.
  void Cleared();
  bool BeforeClear() const;
  // A status byte (not a break-in, not one from before a clear buffer).
  void TakeStatus(const TKeyerByte& said);

  // The next unit in the queue waits for XOFF to clear.
  bool Holds() const;
  // A unit begins: a stale XOFF lets one unit past, no more.
  void UnitStarting() { send_unit_past_xoff_ = false; }

  // Before text goes: a stale-looking XOFF is asked about. False when the line failed.
  bool AskStale();
  // Asked, and not a byte since within kAnswerLimit: the keyer is gone.
  bool NotAnswering() const;
  // The status requests due now: the silence probe, a long XOFF's. False when the line failed.
  bool AskDue();
  // A status request that must be answered (the keyer is lost otherwise); false when the line
  // failed.
  bool Probe();
  bool Probing() const { return probe_at_.has_value(); }

  // The next time flow control, the line's schedule or the speed pause want the loop: the
  // probe's answer, the silence probe, the next byte or command, a long XOFF's request.
  std::optional<KeyerClock::time_point> Deadline() const;

 private:
  // Text is in flight: waiting in the queue for the line (not held by XOFF).
  bool InFlight() const;

  TWinKeyerLine& line_;
  TWinKeyerQueue& queue_;
  bool xoff_ = false;
  // A keyer that stops answering: silence counts from quiet_from_ (the last byte heard, or the
  // text that went out to a quiet keyer); probe_at_ is when it was asked.
  KeyerClock::time_point quiet_from_{};
  std::optional<KeyerClock::time_point> probe_at_;
  // The last clear buffer 0A.
  std::optional<KeyerClock::time_point> abort_at_;
  // A stale-looking XOFF: ask for the status (wanted), and if the first status at least two
  // byte times after the request (made at stale_query_at_) says the same, send the next unit.
  bool stale_query_wanted_ = false;
  std::optional<KeyerClock::time_point> stale_query_at_;
  bool send_unit_past_xoff_ = false;
  KeyerClock::time_point next_status_query_{};
};

}  // namespace tonebridge
