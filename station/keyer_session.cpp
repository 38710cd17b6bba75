#include "station/keyer_session.h"

#include <algorithm>
#include <cerrno>

#include "keyer/winkeyer_start_up.h"
#include "platform/files.h"
#include "platform/os_error.h"

namespace tonebridge {
namespace {

constexpr int kIoError = EIO;  // a hang-up, or the line failing
constexpr int kBusy = EBUSY;   // another program holds the device

// The path names something that exists now (a link: what it points to).
bool PathExists(const std::string& path) {
  return FileInfo(path).Ok();
}

// Clears a flag when the scope ends, also by an error.
struct TFlagScope {
  explicit TFlagScope(bool& flag) : flag_(flag) { flag_ = true; }
  ~TFlagScope() { flag_ = false; }
  TFlagScope(const TFlagScope&) = delete;
  TFlagScope& operator=(const TFlagScope&) = delete;
  bool& flag_;
};

}  // namespace

std::string ErrorLine(int code, const std::string& text) {
  return "Error: (" + std::to_string(code) + ") " + text;
}

TKeyerSession::TKeyerSession(TCWKeying& keyer, LogSink log, Clock now)
    : keyer_(keyer), log_(std::move(log)), now_(std::move(now)) {
  keyer_.OnReport = [this](const TKeyerReport& report) { OnReport(report); };
}

TKeyerSession::~TKeyerSession() {
  keyer_.OnReport = nullptr;
}

void TKeyerSession::SetState(TState state, bool tell) {
  state_ = state;
  if (tell && OnStateChanged) OnStateChanged(state);
}

void TKeyerSession::OnReport(const TKeyerReport& report) {
  if (report.kind != TKeyerReport::Kind::kLineLost) {
    if (!report.log_line.empty()) log_(report.log_line);
    if (report.not_keyed > 0) log_(NotKeyedLine(report.not_keyed));
    return;
  }
  if (opening_) {
    // The open in progress has not said "online" yet: it fails with this cause.
    lost_while_opening_ = report;
    return;
  }
  Lost(report);
}

std::optional<TKeyerSession::TCause> TKeyerSession::OpenOnce(
    const std::function<uint16_t()>& speed) {
  const TFlagScope opening(opening_);
  lost_while_opening_.reset();
  keyer_.Device = device_;
  if (ReadKeyerSettings) {
    TKeyerSettings settings = ReadKeyerSettings();
    for (const std::string& line : settings.log_lines) log_(line);
    keyer_.KeyerSettings = std::move(settings.commands);
    keyer_.KeyerHands = settings.hands;
  }
  keyer_.Open();  // blocks while the keyer answers
  if (!keyer_.Active) return TCause{keyer_.ErrorCode, keyer_.ErrorDesc, keyer_.ErrorCause};
  keyer_.SetSpeed(speed());
  // A line that hung up during the speed command's pause took every byte and still is gone:
  // look once before saying "online".
  if (keyer_.Active && ReadableNow(keyer_.Handle())) keyer_.ReadNow();
  if (lost_while_opening_ || !keyer_.Active) {
    // The line went with the speed command: the backend has closed it; nothing was keyed.
    TCause cause{kIoError, "I/O error", ""};
    if (lost_while_opening_) {
      cause = {lost_while_opening_->error_code, lost_while_opening_->error_text, ""};
      if (lost_while_opening_->not_keyed > 0) log_(NotKeyedLine(lost_while_opening_->not_keyed));
    }
    lost_while_opening_.reset();
    return cause;
  }
  log_("Keyer is online");
  log_("Firmware version: " + keyer_.Version);
  return std::nullopt;
}

void TKeyerSession::EndWaiting() {
  watch_.Stop();
  next_attempt_.reset();
  waiting_ = TWaiting::kNone;
  gap_index_ = 0;
  attempts_ = 0;
  logged_cause_.reset();
}

bool TKeyerSession::Open(const std::string& device, const std::function<uint16_t()>& speed) {
  start_speed_.reset();
  EndWaiting();
  device_ = device;
  was_online_ = false;
  const std::optional<TCause> failure = OpenOnce(speed);
  if (failure) {
    log_("Keyer is NOT online");
    log_(ErrorLine(failure->code, failure->text));
    if (!failure->detail.empty()) log_(failure->detail);
    keyer_.MarkAway(false);  // the user's own open failed: text has no effect, as before it
  } else {
    was_online_ = true;
  }
  SetState(failure ? TState::kFailed : TState::kOnline, false);
  return !failure;
}

bool TKeyerSession::OpenOrWait(const std::string& device, uint16_t speed) {
  const bool was_there = PathExists(device);
  if (Open(device, [speed] { return speed; })) return true;
  start_speed_ = speed;
  // Open has logged it.
  logged_cause_ = TCause{keyer_.ErrorCode, keyer_.ErrorDesc, keyer_.ErrorCause};
  state_ = TState::kAway;
  keyer_.MarkAway();
  if (const TStatus watched = watch_.Watch(device_); !watched.Ok()) {
    log_("Cannot watch for " + device_ + ": " + LibcErrorText(watched.Code()));
  }
  if (!PathExists(device_)) {
    SetWaiting(TWaiting::kForNode);
    log_("Waiting for " + device_ + " to come");
  } else if (!was_there) {
    next_attempt_ = now_();  // it came while the open failed: try it now
    waiting_ = TWaiting::kRetrying;
  } else {
    attempts_ = 1;  // the failed open was this device's first attempt
    AfterFailure(*logged_cause_, true);
  }
  return false;
}

void TKeyerSession::Close() {
  keyer_.Close();  // a line that fails during the close is reported lost, and waited for: end that
  keyer_.MarkAway(false);
  EndWaiting();
  SetState(TState::kOffline, false);
  log_("Keyer is offline");
}

void TKeyerSession::Lost(const TKeyerReport& report) {
  // The backend has closed its line already: the returning keyer gets its old name back.
  log_("Keyer is NOT online");
  log_(ErrorLine(report.error_code, report.error_text));
  if (report.not_keyed > 0) log_(NotKeyedLine(report.not_keyed));
  logged_cause_ = TCause{report.error_code, report.error_text, ""};
  Away();
  SetState(TState::kAway, true);
}

void TKeyerSession::Away() {
  keyer_.MarkAway();
  state_ = TState::kAway;
  next_attempt_.reset();
  gap_index_ = 0;
  attempts_ = 0;
  if (!watch_.Watching()) {
    if (const TStatus watched = watch_.Watch(device_); !watched.Ok()) {
      log_("Cannot watch for " + device_ + ": " + LibcErrorText(watched.Code()));
    }
  }
  if (!PathExists(device_)) {
    SetWaiting(TWaiting::kForNode);
    return;
  }
  // The keyer may be back already (a replug quicker than the loss was seen): never miss it.
  // From the loop, not from here: the backend that reported the loss is still on the stack.
  waiting_ = TWaiting::kRetrying;
  next_attempt_ = now_();
}

bool TKeyerSession::Recoverable(const TCause& cause) const {
  return cause.code == kIoError || cause.code == kBusy ||
         (cause.code == kInitFailed && was_online_);
}

void TKeyerSession::AfterFailure(const TCause& cause, bool logged) {
  const bool again = Recoverable(cause) || attempts_ < kFewAttempts;
  std::optional<std::chrono::seconds> gap;
  if (again) {
    gap = kRetryGaps[std::min(gap_index_, std::size(kRetryGaps) - 1)];
    ++gap_index_;
  }
  if (logged || logged_cause_ != cause) {
    if (!logged) {
      log_("Keyer is NOT online");
      log_(ErrorLine(cause.code, cause.text));
      if (!cause.detail.empty()) log_(cause.detail);
    }
    logged_cause_ = cause;
    if (gap) log_("Trying " + device_ + " again in " + std::to_string(gap->count()) + " s");
  }
  SetWaiting(again ? TWaiting::kRetrying : TWaiting::kGivenUp, gap);
}

void TKeyerSession::SetWaiting(TWaiting waiting, std::optional<std::chrono::seconds> gap) {
  const TWaiting before = waiting_;
  waiting_ = waiting;
  next_attempt_.reset();
  if (gap) next_attempt_ = now_() + *gap;
  if (waiting != TWaiting::kRetrying && !keyer_.Active && keyer_.Serial.Connected()) {
    keyer_.Serial.Close();  // nothing is timed now: the device is let go until its node changes
  }
  if (waiting == TWaiting::kGivenUp && before != waiting) {
    log_("Waiting for " + device_ + " to be plugged in again");
  }
}

void TKeyerSession::WatchReadable() {
  if (!watch_.ReadNow() || state_ != TState::kAway) return;
  // The device node came or changed: try it now, and count the attempts afresh.
  if (!keyer_.Active && keyer_.Serial.Connected()) keyer_.Serial.Close();
  gap_index_ = 0;
  attempts_ = 0;
  Attempt();
}

void TKeyerSession::Attempt() {
  next_attempt_.reset();
  if (!PathExists(device_)) {
    SetWaiting(TWaiting::kForNode);
    return;
  }
  ++attempts_;
  const std::function<uint16_t()> speed = [this] {
    return ReopenSpeed ? ReopenSpeed() : start_speed_.value_or(keyer_.Speed);
  };
  const std::optional<TCause> failure = OpenOnce(speed);
  if (!failure) {
    start_speed_.reset();
    EndWaiting();
    was_online_ = true;
    SetState(TState::kOnline, true);
    return;
  }
  keyer_.MarkAway();  // the open cleared it: text meanwhile is still counted
  if (!PathExists(device_)) {
    SetWaiting(TWaiting::kForNode);  // gone again: its coming back is the next attempt
    return;
  }
  AfterFailure(*failure, false);
}

std::optional<KeyerClock::time_point> TKeyerSession::Deadline() const {
  const std::optional<KeyerClock::time_point> keyer = keyer_.Deadline();
  if (!keyer) return next_attempt_;
  if (!next_attempt_) return keyer;
  return std::min(*keyer, *next_attempt_);
}

void TKeyerSession::Tick() {
  AttemptTick();
  if (const auto keyer = keyer_.Deadline(); keyer && now_() >= *keyer) keyer_.Tick();
}

void TKeyerSession::AttemptTick() {
  if (next_attempt_ && now_() >= *next_attempt_) Attempt();
}

}  // namespace tonebridge
