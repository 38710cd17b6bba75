// The WinKeyer's connection: the start-up exchange on the serial line, closing, and the
// one-command operations (speed, clear buffer, backspace, speed pot).
#include <chrono>
#include <string>
#include <thread>

#include "keyer/uCWKeying.h"

namespace tonebridge {
namespace {

constexpr auto kCommandPause = std::chrono::milliseconds(50);
constexpr int kQuietMs = 10;
constexpr auto kDrainLimit = std::chrono::seconds(1);
constexpr int kDrainMaxBytes = 256;

constexpr uint8_t kEchoByte = 0x14;
constexpr uint16_t kInitFailed = 1000;

// Answers to the host: below 0x80. The keyer also reports its status (0xC0-0xFF) and its speed
// pot (0x80-0xBF) on its own at any moment; those are not answers.
bool IsAnswer(uint8_t byte) {
  return byte < 0x80;
}
bool IsPotReport(uint8_t byte) {
  return (byte & 0xC0) == 0x80;
}

void Pause() {
  std::this_thread::sleep_for(kCommandPause);
}

// Takes what the keyer sends until it has been quiet for 10 ms, and in any case stops after
// 1 s or 256 bytes (a babbling or vanished device must not hold up the caller). `last` keeps
// the last byte that `accept` takes, and is left as it was when none came.
void CollectReplies(TSerialPort& port, uint8_t& last, bool (*accept)(uint8_t)) {
  const auto deadline = std::chrono::steady_clock::now() + kDrainLimit;
  for (int count = 0; count < kDrainMaxBytes && std::chrono::steady_clock::now() < deadline;
       ++count) {
    if (!port.CanRead(kQuietMs)) return;
    const uint8_t byte = port.RecvByte(0);
    if (port.LastError() != 0) return;  // readable but nothing came: the device has gone
    if (accept(byte)) last = byte;
  }
}

}  // namespace

bool TCWKeying::WinKeyerOpen() {
  Trace("Device: ", Device);
  // A port that a failed echo test left connected is used again for the same device, so that a
  // retry works once the keyer answers. Another device gets a connection of its own: the old one
  // must not go on being keyed under the new name.
  if (Serial.Connected() && Serial.ConnectedDevice() != Device) Serial.Close();
  Serial.Connect(Device);
  Serial.Configure(1200, 8, 'N', 2, false, false);
  Serial.SetDtr(true);
  Serial.SetRts(false);
  // What the line calls leave decides: a device that did not open fails them all with 9.
  ErrorCode = static_cast<uint16_t>(Serial.LastError());
  ErrorDesc = Serial.LastErrorDesc();
  if (ErrorCode != 0) {
    // A device that opened but cannot be set up as a keyer line (not a terminal) is let go, so
    // that the next open starts afresh on whatever device is named then.
    Serial.Close();
    return false;
  }

  for (int i = 0; i < 3; ++i) Serial.SendByte(0x0D);
  Pause();
  Trace("After sending null command");

  uint8_t reply = 0;
  Serial.SendByte(0x00);
  Serial.SendByte(0x04);
  Serial.SendByte(kEchoByte);
  Pause();
  CollectReplies(Serial, reply, IsAnswer);
  Trace("After sending echo command: ", std::to_string(reply));
  if (reply != kEchoByte) {
    ErrorCode = kInitFailed;
    ErrorDesc = "WinKeyer USB inicialization failed";
    return false;  // the port stays connected; a new open runs the exchange on it again
  }

  Serial.SendByte(0x00);
  Serial.SendByte(0x02);
  Pause();
  CollectReplies(Serial, reply, IsAnswer);  // no answer: the echo byte stays
  Version = std::to_string(reply);
  Trace("Firmware version: ", Version);

  WinKeyerSetSpeed(Speed);
  return true;
}

void TCWKeying::WinKeyerClose() {
  Serial.SendByte(0x00);
  Serial.SendByte(0x03);
  Trace("WinKeyer closed");
  Serial.DrainOutput();  // the host close must leave before the close discards pending output
  Serial.Close();
}

void TCWKeying::WinKeyerSetSpeed(uint16_t speed) {
  Trace("Speed: ", std::to_string(speed));
  Serial.DrainOutput();
  Serial.SendByte(0x02);
  Serial.SendByte(static_cast<uint8_t>(speed & 0xFF));
  Pause();
}

void TCWKeying::WinKeyerClearBuffer() {
  Serial.SendByte(0x0A);
}

void TCWKeying::WinKeyerBackspace() {
  Serial.SendByte(0x08);
}

void TCWKeying::WinKeyerSetupPot(uint16_t min_speed, uint16_t max_speed) {
  Serial.SendByte(0x05);
  Serial.SendByte(static_cast<uint8_t>(min_speed & 0xFF));
  Serial.SendByte(static_cast<uint8_t>(max_speed & 0xFF));
}

uint16_t TCWKeying::WinKeyerGetPotSpeed() {
  uint8_t reply = 0;
  Serial.SendByte(0x07);
  Pause();
  CollectReplies(Serial, reply, IsPotReport);
  return static_cast<uint16_t>(MinSpeed + (reply & 0x3F));
}

}  // namespace tonebridge
