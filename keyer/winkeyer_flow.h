// Flow control on the WinKeyer's line: what the keyer's status bytes say of its input buffer,
// and whether the keyer is still there. While the keyer says XOFF its buffer is nearly full,
// and the next unit of text waits (never the rest of one that has begun); a long XOFF is asked
// about (a status byte can be lost), and an XOFF while the keyer is not busy may be stale (a
// firmware that keeps reporting it after its buffer emptied): it is asked once, and if the
// answer says the same, one unit goes past it. Text in flight to a keyer that has said nothing
// for kSilenceQuery is asked for the status (the silence probe); a keyer that then sends no byte
// within kAnswerLimit is not answering. The backend does the writing; this object keeps the
// times and tells it what is due.
#pragma once

#include <chrono>
#include <optional>

#include "keyer/winkeyer_queue.h"
#include "keyer/winkeyer_reply.h"
#include "platform/keyer_time.h"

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

  // A new session at `now`: no XOFF, no clear buffer, quiet from now.
  void Reset(KeyerClock::time_point now);
  // XOFF no longer holds (the keyer's buffer is empty), and no check of a stale one is pending.
  void ForgetXoff();
  // The session is over: no probe is pending either.
  void End();

  // A byte came from the keyer at `now`: it is alive.
  void Heard(KeyerClock::time_point now);
  // Text is about to be queued: a keyer that had nothing in flight was idle, not silent.
  void TextComing(const TWinKeyerQueue& queue, KeyerClock::time_point now);
  // The clear buffer 0A went at `now`: status bytes read up to two byte times after it were on
  // their way before it, and their XOFF is the emptied buffer's.
  void Cleared(KeyerClock::time_point now);
  bool BeforeClear(KeyerClock::time_point now) const;
  // A status byte (not a break-in, not one from before a clear buffer) at `now`.
  void TakeStatus(const TKeyerByte& said, KeyerClock::time_point now);

  // The next unit of `queue` waits for XOFF to clear.
  bool Holds(const TWinKeyerQueue& queue) const;
  // Text is in flight: waiting in `queue` for the line (not held by XOFF).
  bool InFlight(const TWinKeyerQueue& queue) const;
  // A unit begins: a stale XOFF lets one unit past, no more.
  void UnitStarting() { send_unit_past_xoff_ = false; }

  // The status request that tells a stale XOFF is due now; true once (it is being asked).
  bool TakeStaleQuery(const TWinKeyerQueue& queue);
  // It was asked at `now`.
  void StaleQueryAsked(KeyerClock::time_point now) { stale_query_at_ = now; }
  // Asked, and not a byte since within kAnswerLimit: the keyer is gone.
  bool NotAnswering(KeyerClock::time_point now) const;
  // The silence probe is due now (text in flight, a silent keyer): true once, and the probe
  // counts from now.
  bool TakeSilenceProbe(const TWinKeyerQueue& queue, KeyerClock::time_point now);
  // A status request went at `now`: the keyer must answer within kAnswerLimit.
  void Probed(KeyerClock::time_point now) { probe_at_ = now; }
  bool Probing() const { return probe_at_.has_value(); }
  // The long XOFF's status request is due now: true, and the next one is kXoffQueryRepeat on.
  bool TakeXoffQuery(const TWinKeyerQueue& queue, KeyerClock::time_point now);
  // A status request went while XOFF holds: it answers the long XOFF too.
  void XoffAsked(const TWinKeyerQueue& queue, KeyerClock::time_point now);

  // When the probe's answer is due, or when the silence probe is; none while neither can be.
  std::optional<KeyerClock::time_point> ProbeDeadline(const TWinKeyerQueue& queue) const;
  // While XOFF holds the queue: when the next status request is due.
  KeyerClock::time_point XoffDeadline(const TWinKeyerQueue& queue) const;

 private:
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
