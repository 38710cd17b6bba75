#include "keyer/cwdaemon_backend.h"

#include <string>

#include "keyer/keyed_text.h"
#include "platform/strict_int.h"

namespace tonebridge {
namespace {

constexpr char kEsc = '\x1b';

std::string SpeedMessage(uint16_t speed) {
  return std::string{kEsc, '2'} + std::to_string(speed);
}

std::string AbortMessage() {
  return std::string{kEsc, '4'};
}

}  // namespace

TCWdaemonBackend::TCWdaemonBackend(TraceSink trace, std::function<KeyerClock::time_point()> now)
    : trace_(std::move(trace)), now_(std::move(now)) {}

TOpenOutcome TCWdaemonBackend::Open(const std::string& device, const std::string& port,
                                    uint16_t speed) {
  trace_("address: ", device);
  trace_("port:    ", port);
  socket_.Host = device;
  // A port outside 0..65535 is refused here rather than wrapped onto some other daemon's port;
  // either way the error is raised before a socket exists.
  socket_.Port = StrToPort(port);
  // Without a route to the daemon for the moment the socket is there but not connected: the
  // speed below finds it so, and the first datagram after it tries again.
  const TStatus connected = socket_.Connect();
  open_ = socket_.Connected();
  reopen_ = !connected.Ok();
  SetSpeed(speed);
  TOpenOutcome outcome;
  outcome.active = open_;
  return outcome;
}

void TCWdaemonBackend::Close() {
  TraceDropped();
  if (socket_.Connected()) socket_.Disconnect();
  open_ = false;
  reopen_ = false;
}

void TCWdaemonBackend::SetSpeed(uint16_t speed) {
  if (open_) (void)Send(SpeedMessage(speed));
}

void TCWdaemonBackend::Stop() {
  if (open_) (void)Send(AbortMessage());
}

void TCWdaemonBackend::SendText(const std::string& text, uint16_t& speed) {
  if (!open_) return;
  const std::string upper = UpperAscii(text);
  const uint16_t start_speed = speed;
  if (upper.find_first_of("+-") == std::string::npos) {
    // The daemon keys a whole datagram as one request; an empty one is refused by the socket.
    (void)Send(upper, KeyedCharacters(upper));
    return;
  }
  // A speed step lasts to the end of this text only: each character goes alone so that the
  // steps fall between the right characters, and the daemon is set back afterwards.
  uint16_t step_speed = start_speed;
  for (const char c : upper) {
    if (c == '+' || c == '-') {
      step_speed =
          static_cast<uint16_t>(c == '+' ? step_speed + kSpeedStep : step_speed - kSpeedStep);
      (void)Send(SpeedMessage(step_speed));
    } else {
      (void)Send(std::string(1, c), 1);
    }
  }
  (void)Send(SpeedMessage(start_speed));
}

TStatus TCWdaemonBackend::Forward(const std::string& message, size_t characters) {
  if (!open_) return {};
  return Send(message, characters);
}

size_t TCWdaemonBackend::TakeNotKeyed() {
  const size_t count = not_keyed_;
  not_keyed_ = 0;
  return count;
}

TStatus TCWdaemonBackend::Send(const std::string& datagram, size_t characters) {
  if (datagram.empty()) return socket_.SendMessage(datagram);  // refused: raises
  const KeyerClock::time_point now = now_();
  if (now - second_start_ >= std::chrono::seconds(1)) {
    TraceDropped();
    second_start_ = now;
    sent_ = 0;
  }
  if (sent_ >= kMaxPerSecond) {
    ++dropped_;
    return {};
  }
  ++sent_;
  // Nothing is repeated, as the daemon's protocol has it; but a datagram that could not go is
  // told, and the socket is made anew for the next one, so that a moment without a route does
  // not silence the daemon for good.
  TStatus sent;
  if (reopen_ || !socket_.Connected()) {
    sent = socket_.Reconnect();
    reopen_ = !sent.Ok();
  }
  if (sent.Ok()) {
    sent = socket_.SendMessage(datagram);
    if (!sent.Ok() && !IsPerDatagramSendError(sent.Code())) reopen_ = true;
  }
  if (!sent.Ok()) {
    trace_("Not sent to the cwdaemon: ", sent.ToString());
    not_keyed_ += characters;
  }
  return sent;
}

void TCWdaemonBackend::TraceDropped() {
  if (dropped_ == 0) return;
  const std::string label =
      "Not forwarded (more than " + std::to_string(kMaxPerSecond) + " datagrams a second): ";
  trace_(label, std::to_string(dropped_));
  dropped_ = 0;
}

int TCWdaemonBackend::Handle() const {
  return open_ && on_reply_ ? socket_.Handle() : -1;
}

void TCWdaemonBackend::ReadNow() {
  // One datagram per call, as the listener reads: the loop calls again while more are there.
  if (!open_ || !on_reply_) return;
  // A failed read loses the reply, as a lost datagram would; the socket's own policy decides
  // whether it stays open for the next one.
  const TStatus read = socket_.GetMessage(reply_);
  if (read.Ok() && !reply_.empty()) on_reply_(reply_);
}

std::optional<KeyerClock::time_point> TCWdaemonBackend::Deadline() const {
  if (dropped_ == 0) return std::nullopt;
  return second_start_ + std::chrono::seconds(1);
}

void TCWdaemonBackend::Tick() {
  if (dropped_ > 0 && now_() - second_start_ >= std::chrono::seconds(1)) TraceDropped();
}

}  // namespace tonebridge
