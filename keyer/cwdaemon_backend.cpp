// The cwdaemon backend of TCWKeying: every request becomes one UDP datagram to the daemon named
// by Device and Port. Text goes out upper-cased; ESC '2' and decimal digits set the speed; ESC
// '4' aborts. Nothing is read back and nothing is repeated: a lost datagram stays lost.
#include <string>

#include "keyer/uCWKeying.h"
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

bool TCWKeying::CWdaemonOpen() {
  Trace("address: ", Device);
  Trace("port:    ", Port);
  UDP.Host = Device;
  // A port outside 0..65535 is refused here rather than wrapped onto some other daemon's port;
  // either way the error is raised before a socket exists.
  UDP.Port = StrToPort(Port);
  Active = UDP.Connect();
  CWdaemonSetSpeed(Speed);
  return Active;
}

void TCWKeying::CWdaemonClose() {
  if (UDP.Connected()) UDP.Disconnect();
  Active = false;
}

void TCWKeying::CWdaemonSetSpeed(uint16_t speed) {
  if (Active) UDP.SendMessage(SpeedMessage(speed));
}

void TCWKeying::CWdaemonStop() {
  if (Active) UDP.SendMessage(AbortMessage());
}

void TCWKeying::CWdaemonSendText(const std::string& text) {
  if (!Active) return;
  const std::string upper = UpperAscii(text);
  const uint16_t start_speed = Speed;
  if (upper.find_first_of("+-") == std::string::npos) {
    // The daemon keys a whole datagram as one request; an empty one is refused by the socket.
    UDP.SendMessage(upper);
    return;
  }
  // A speed step lasts to the end of this text only: each character goes alone so that the
  // steps fall between the right characters, and the daemon is set back afterwards.
  uint16_t step_speed = start_speed;
  for (const char c : upper) {
    if (c == '+') {
      step_speed = static_cast<uint16_t>(step_speed + 5);
      UDP.SendMessage(SpeedMessage(step_speed));
    } else if (c == '-') {
      step_speed = static_cast<uint16_t>(step_speed - 5);
      UDP.SendMessage(SpeedMessage(step_speed));
    } else {
      UDP.SendMessage(std::string(1, c));
    }
  }
  UDP.SendMessage(SpeedMessage(start_speed));
}

}  // namespace tonebridge
