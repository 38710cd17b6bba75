#include "keyer/cwdaemon_backend.h"

#include <string>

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

TCWdaemonBackend::TCWdaemonBackend(TraceSink trace) : trace_(std::move(trace)) {}

TOpenOutcome TCWdaemonBackend::Open(const std::string& device, const std::string& port,
                                    uint16_t speed) {
  trace_("address: ", device);
  trace_("port:    ", port);
  socket_.Host = device;
  // A port outside 0..65535 is refused here rather than wrapped onto some other daemon's port;
  // either way the error is raised before a socket exists.
  socket_.Port = StrToPort(port);
  open_ = socket_.Connect();
  SetSpeed(speed);
  TOpenOutcome outcome;
  outcome.active = open_;
  return outcome;
}

void TCWdaemonBackend::Close() {
  if (socket_.Connected()) socket_.Disconnect();
  open_ = false;
}

void TCWdaemonBackend::SetSpeed(uint16_t speed) {
  if (open_) socket_.SendMessage(SpeedMessage(speed));
}

void TCWdaemonBackend::Stop() {
  if (open_) socket_.SendMessage(AbortMessage());
}

void TCWdaemonBackend::SendText(const std::string& text, uint16_t& speed) {
  if (!open_) return;
  const std::string upper = UpperAscii(text);
  const uint16_t start_speed = speed;
  if (upper.find_first_of("+-") == std::string::npos) {
    // The daemon keys a whole datagram as one request; an empty one is refused by the socket.
    socket_.SendMessage(upper);
    return;
  }
  // A speed step lasts to the end of this text only: each character goes alone so that the
  // steps fall between the right characters, and the daemon is set back afterwards.
  uint16_t step_speed = start_speed;
  for (const char c : upper) {
    if (c == '+' || c == '-') {
      step_speed =
          static_cast<uint16_t>(c == '+' ? step_speed + kSpeedStep : step_speed - kSpeedStep);
      socket_.SendMessage(SpeedMessage(step_speed));
    } else {
      socket_.SendMessage(std::string(1, c));
    }
  }
  socket_.SendMessage(SpeedMessage(start_speed));
}

}  // namespace tonebridge
