// TCWKeying: the one object through which the program drives a Morse keyer. KeyType picks the
// backend (a WinKeyer on a serial device, or a cwdaemon over UDP) and is read afresh at every
// call. The facade owns its serial port and its UDP socket for its whole life. It reports
// nothing itself: the owner reads Active, ErrorCode and ErrorDesc after Open. While no backend
// is open it ignores SendText, StopSending, DelLastChar and Close; SetSpeed always stores Speed.
// Errors raised inside a backend (a Port that is not a number) reach the caller unchanged.
#pragma once

#include <cstdint>
#include <string>

#include "platform/serial_port.h"
#include "platform/udp_socket.h"

namespace tonebridge {

enum TKeyType : int32_t { ktCWdaemon = 0, ktWinKeyer = 1 };
enum TKeyStatus : int32_t { ksReady = 0, ksBusy = 1 };

class TCWKeying {
 public:
  TCWKeying();
  virtual ~TCWKeying();  // closes an open backend first
  TCWKeying(const TCWKeying&) = delete;
  TCWKeying& operator=(const TCWKeying&) = delete;

  TSerialPort Serial;  // the WinKeyer's serial line
  TUdpSocket UDP;      // the socket to a cwdaemon
  bool Active = false;
  TKeyType KeyType = ktWinKeyer;
  std::string Port;  // cwdaemon UDP port, decimal text
  uint16_t ErrorCode = 0;
  std::string ErrorDesc;
  uint16_t Speed = 0;  // words per minute
  std::string Device;  // serial device path, or the cwdaemon's host
  bool DebugMode = false;
  uint16_t MinSpeed = 5;
  uint16_t MaxSpeed = 60;
  std::string Version;  // WinKeyer firmware version, decimal text

  // Closes an open backend, then opens the selected one; the outcome is Active.
  void Open();
  void Close();
  void SetSpeed(uint16_t speed);
  void SendText(const std::string& text);
  void StopSending();
  uint16_t GetSpeed() const { return Speed; }
  TKeyStatus GetStatus() const { return ksBusy; }
  void DelLastChar();
  void SetPotRange(uint16_t min_speed, uint16_t max_speed);

  // Asks the WinKeyer for its speed pot: MinSpeed plus the pot's reading. The program does not
  // call it; it stays for owners that show the pot.
  uint16_t WinKeyerGetPotSpeed();

 private:
  // WinKeyer connection and one-byte commands (winkeyer_connection.cpp).
  bool WinKeyerOpen();
  void WinKeyerClose();
  void WinKeyerSetSpeed(uint16_t speed);
  void WinKeyerClearBuffer();
  void WinKeyerBackspace();
  void WinKeyerSetupPot(uint16_t min_speed, uint16_t max_speed);
  TKeyStatus WinKeyerGetStatus() const { return ksBusy; }
  // WinKeyer text, prosigns and buffered speed steps (winkeyer_text.cpp).
  void WinKeyerSendText(const std::string& text);

  // cwdaemon over UDP (cwdaemon_backend.cpp).
  bool CWdaemonOpen();
  void CWdaemonClose();
  void CWdaemonSendText(const std::string& text);
  void CWdaemonStop();
  void CWdaemonSetSpeed(uint16_t speed);

  // A trace line on standard output while DebugMode is on, flushed at once.
  void Trace(const std::string& label, const std::string& value = "") const;
};

// Upper-cases the ASCII letters a to z and leaves every other byte as it is.
std::string UpperAscii(std::string text);

}  // namespace tonebridge
