#include "station/keyer_session.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tonebridge {
namespace {

// A keyer that came back may need a moment before it answers: the attempts after the first.
constexpr int kRetries = 3;
constexpr auto kRetryPause = std::chrono::seconds(1);

}  // namespace

std::string ErrorLine(int code, const std::string& text) {
  return "Error: (" + std::to_string(code) + ") " + text;
}

TKeyerSession::TKeyerSession(TCWKeying& keyer, LogSink log) : keyer_(keyer), log_(std::move(log)) {
  keyer_.OnReport = [this](const TKeyerReport& report) {
    if (report.kind == TKeyerReport::Kind::kLineLost) {
      Lost(report);
    } else if (report.not_keyed > 0) {
      log_(NotKeyedLine(report.not_keyed));
    }
  };
}

TKeyerSession::~TKeyerSession() {
  keyer_.OnReport = nullptr;
}

void TKeyerSession::SetState(TState state, bool tell) {
  state_ = state;
  if (tell && OnStateChanged) OnStateChanged(state);
}

bool TKeyerSession::OpenOnce(const std::function<uint16_t()>& speed) {
  keyer_.Device = device_;
  keyer_.Open();  // blocks while the keyer answers
  if (!keyer_.Active) {
    log_("Keyer is NOT online");
    log_(ErrorLine(keyer_.ErrorCode, keyer_.ErrorDesc));
    return false;
  }
  keyer_.SetSpeed(speed());
  log_("Keyer is online");
  log_("Firmware version: " + keyer_.Version);
  return true;
}

bool TKeyerSession::Open(const std::string& device, const std::function<uint16_t()>& speed) {
  start_speed_.reset();
  watch_.Stop();
  next_attempt_.reset();
  device_ = device;
  const bool online = OpenOnce(speed);
  SetState(online ? TState::kOnline : TState::kFailed, false);
  return online;
}

bool TKeyerSession::OpenOrWait(const std::string& device, uint16_t speed) {
  if (Open(device, [speed] { return speed; })) return true;
  start_speed_ = speed;
  keyer_.Serial.Close();  // a keyer that did not answer is let go while we wait for it
  Wait();
  log_("Waiting for " + device + " to come");
  return false;
}

void TKeyerSession::Close() {
  keyer_.Close();  // a line that fails during the close is reported lost, and waited for: end that
  watch_.Stop();
  next_attempt_.reset();
  SetState(TState::kOffline, false);
  log_("Keyer is offline");
}

void TKeyerSession::Lost(const TKeyerReport& report) {
  // The backend has closed its line already: the returning keyer gets its old name back.
  log_("Keyer is NOT online");
  log_(ErrorLine(report.error_code, report.error_text));
  if (report.not_keyed > 0) log_(NotKeyedLine(report.not_keyed));
  Wait();
  SetState(TState::kAway, true);
}

void TKeyerSession::Wait() {
  keyer_.MarkAway();
  next_attempt_.reset();
  attempts_left_ = 0;
  state_ = TState::kAway;
  if (!watch_.Watch(device_)) {
    log_("Cannot watch for " + device_ + ": " + std::strerror(errno));
  }
}

void TKeyerSession::WatchReadable() {
  if (!watch_.ReadNow()) return;
  // The device is there (again): try now, and a few more times a second apart.
  attempts_left_ = kRetries + 1;
  Attempt();
}

void TKeyerSession::Attempt() {
  next_attempt_.reset();
  if (attempts_left_ <= 0) return;
  --attempts_left_;
  const std::function<uint16_t()> speed = [this] {
    return ReopenSpeed ? ReopenSpeed() : start_speed_.value_or(keyer_.Speed);
  };
  if (OpenOnce(speed)) {
    start_speed_.reset();
    watch_.Stop();
    attempts_left_ = 0;
    SetState(TState::kOnline, true);
    return;
  }
  if (attempts_left_ > 0) {
    next_attempt_ = KeyerClock::now() + kRetryPause;
  } else {
    keyer_.Serial.Close();  // given up until the device comes again: let it go meanwhile
  }
}

std::optional<KeyerClock::time_point> TKeyerSession::Deadline() const {
  const std::optional<KeyerClock::time_point> keyer = keyer_.Deadline();
  if (!keyer) return next_attempt_;
  if (!next_attempt_) return keyer;
  return std::min(*keyer, *next_attempt_);
}

void TKeyerSession::Tick() {
  if (next_attempt_ && KeyerClock::now() >= *next_attempt_) Attempt();
  if (const auto keyer = keyer_.Deadline(); keyer && KeyerClock::now() >= *keyer) keyer_.Tick();
}

}  // namespace tonebridge
