#include "keyer/uCWKeying.h"

#include "platform/console.h"

namespace tonebridge {

TCWKeying::TCWKeying() = default;

TCWKeying::~TCWKeying() {
  if (Active) Close();
}

void TCWKeying::Open() {
  if (Active) Close();
  Active = KeyType == ktWinKeyer ? WinKeyerOpen() : CWdaemonOpen();
}

void TCWKeying::Close() {
  if (!Active) return;
  if (KeyType == ktWinKeyer) {
    WinKeyerClose();
  } else {
    CWdaemonClose();
  }
  Active = false;
}

void TCWKeying::SetSpeed(uint16_t speed) {
  if (KeyType == ktWinKeyer) {
    WinKeyerSetSpeed(speed);
  } else {
    CWdaemonSetSpeed(speed);
  }
  Speed = speed;
}

void TCWKeying::SendText(const std::string& text) {
  if (!Active) return;
  if (KeyType == ktWinKeyer) {
    WinKeyerSendText(text);
  } else {
    CWdaemonSendText(text);
  }
}

void TCWKeying::StopSending() {
  if (!Active) return;
  if (KeyType == ktWinKeyer) {
    WinKeyerClearBuffer();
  } else {
    CWdaemonStop();
  }
}

void TCWKeying::DelLastChar() {
  if (Active && KeyType == ktWinKeyer) WinKeyerBackspace();
}

void TCWKeying::SetPotRange(uint16_t min_speed, uint16_t max_speed) {
  MinSpeed = min_speed;
  MaxSpeed = max_speed;
  if (Active && KeyType == ktWinKeyer) WinKeyerSetupPot(min_speed, max_speed);
}

void TCWKeying::Trace(const std::string& label, const std::string& value) const {
  if (DebugMode) WriteStdoutLine(label + value);
}

std::string UpperAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

}  // namespace tonebridge
