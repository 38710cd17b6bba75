// The WinKeyer's connection: the start-up exchange on the serial line, closing, and the
// one-command operations (speed, clear buffer, backspace, speed pot).
#include <chrono>
#include <string>

#include "keyer/winkeyer_backend.h"

namespace tonebridge {
namespace {

constexpr auto kCommandPause = std::chrono::milliseconds(50);
constexpr int kQuietMs = 10;
constexpr auto kDrainLimit = std::chrono::seconds(1);
constexpr int kDrainMaxBytes = 256;

constexpr uint8_t kEchoByte = 0x14;
constexpr int kInitFailed = 1000;

// Answers to the host: below 0x80. The keyer also reports its status (0xC0-0xFF) and its speed
// pot (0x80-0xBF) on its own at any moment; those are not answers.
bool IsAnswer(uint8_t byte) {
  return byte < 0x80;
}
bool IsPotReport(uint8_t byte) {
  return (byte & 0xC0) == 0x80;
}

// Takes what the keyer sends until it has been quiet for 10 ms, and in any case stops after
// 1 s or 256 bytes (a babbling or vanished device must not hold up the caller). `last` keeps
// the last byte that `accept` takes, and is left as it was when none came.
void CollectReplies(TSerialLine& line, uint8_t& last, bool (*accept)(uint8_t)) {
  const auto deadline = std::chrono::steady_clock::now() + kDrainLimit;
  for (int count = 0; count < kDrainMaxBytes && std::chrono::steady_clock::now() < deadline;
       ++count) {
    if (!line.CanRead(kQuietMs)) return;
    const uint8_t byte = line.RecvByte(0);
    if (line.LastError() != 0) return;  // readable but nothing came: the device has gone
    if (accept(byte)) last = byte;
  }
}

}  // namespace

TWinKeyerBackend::TWinKeyerBackend(std::unique_ptr<TSerialLine> line, TraceSink trace,
                                   ReportSink report, TKeyerTime time)
    : line_(std::move(line)),
      trace_(std::move(trace)),
      report_(std::move(report)),
      time_(std::move(time)) {}

void TWinKeyerBackend::Send(uint8_t byte) {
  line_->SendByte(byte);
}

TOpenOutcome TWinKeyerBackend::Open(const std::string& device, const std::string& /*port*/,
                                    uint16_t speed) {
  trace_("Device: ", device);
  TSerialLine& line = *line_;
  // A port that a failed echo test left connected is used again for the same device, so that a
  // retry works once the keyer answers. Another device gets a connection of its own: the old one
  // must not go on being keyed under the new name.
  if (line.Connected() && line.ConnectedDevice() != device) line.Close();
  line.Connect(device);
  line.Configure(1200, 8, 'N', 2, false, false);
  line.SetDtr(true);
  line.SetRts(false);
  // What the line calls leave decides: a device that did not open fails them all with 9.
  TOpenOutcome outcome;
  outcome.error_code = line.LastError();
  outcome.error_text = line.LastErrorDesc();
  if (*outcome.error_code != 0) {
    // A device that opened but cannot be set up as a keyer line (not a terminal) is let go, so
    // that the next open starts afresh on whatever device is named then.
    line.Close();
    return outcome;
  }

  for (int i = 0; i < 3; ++i) Send(0x0D);
  time_.Pause(kCommandPause);
  trace_("After sending null command", "");

  uint8_t reply = 0;
  Send(0x00);
  Send(0x04);
  Send(kEchoByte);
  time_.Pause(kCommandPause);
  CollectReplies(line, reply, IsAnswer);
  trace_("After sending echo command: ", std::to_string(reply));
  if (reply != kEchoByte) {
    outcome.error_code = kInitFailed;
    outcome.error_text = "WinKeyer USB inicialization failed";
    return outcome;  // the port stays connected; a new open runs the exchange on it again
  }

  Send(0x00);
  Send(0x02);
  time_.Pause(kCommandPause);
  CollectReplies(line, reply, IsAnswer);  // no answer: the echo byte stays
  outcome.version = std::to_string(reply);
  trace_("Firmware version: ", *outcome.version);

  SetSpeed(speed);
  outcome.active = true;
  return outcome;
}

void TWinKeyerBackend::Close() {
  Send(0x00);
  Send(0x03);
  trace_("WinKeyer closed", "");
  line_->DrainOutput();  // the host close must leave before the close discards pending output
  line_->Close();
}

void TWinKeyerBackend::SetSpeed(uint16_t speed) {
  trace_("Speed: ", std::to_string(speed));
  line_->DrainOutput();
  Send(0x02);
  Send(static_cast<uint8_t>(speed & 0xFF));
  time_.Pause(kCommandPause);
}

void TWinKeyerBackend::Stop() {
  Send(0x0A);
}

void TWinKeyerBackend::Backspace() {
  Send(0x08);
}

void TWinKeyerBackend::SetupPot(uint16_t min_speed, uint16_t max_speed) {
  Send(0x05);
  Send(static_cast<uint8_t>(min_speed & 0xFF));
  Send(static_cast<uint8_t>(max_speed & 0xFF));
}

uint16_t TWinKeyerBackend::GetPotSpeed(uint16_t min_speed) {
  uint8_t reply = 0;
  Send(0x07);
  time_.Pause(kCommandPause);
  CollectReplies(*line_, reply, IsPotReport);
  return static_cast<uint16_t>(min_speed + (reply & 0x3F));
}

}  // namespace tonebridge
