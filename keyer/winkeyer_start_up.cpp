// The open of a WinKeyer: the start-up exchange and the host-mode recovery.
#include "keyer/winkeyer_start_up.h"

#include <cerrno>
#include <chrono>
#include <utility>

#include "keyer/open_cause.h"
#include "keyer/winkeyer_knob.h"

namespace tonebridge {
namespace {

constexpr auto kCommandPause = TWinKeyerLine::kCommandPause;
// After the recovery's host close a keyer may take its time to come back (one firmware restores
// its settings for about 200 ms before it reads its line again): its echo may come this late.
constexpr auto kRecoveryEchoLimit = std::chrono::milliseconds(500);

constexpr uint8_t kEchoByte = 0x14;
constexpr uint8_t kSync = 0x0D;  // the specified synchronising byte
constexpr uint8_t kNoOp = 0x13;  // the protocol's no-op: completes a command waiting for bytes
constexpr uint8_t kClearBuffer = 0x0A;
constexpr uint8_t kKeyImmediate = winkeyer_command::kKeyImmediate;
constexpr uint8_t kPotQuery = 0x07;

// "0E 30": bytes as upper-case hex pairs separated by blanks.
std::string HexBytes(const std::vector<uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (const uint8_t byte : bytes) {
    if (!text.empty()) text += ' ';
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0F];
  }
  return text;
}

}  // namespace

TStatus TWinKeyerStartUp::EchoExchange(uint8_t sync, uint8_t& reply) {
  if (TStatus written = line_.PutBytes({sync, sync, sync}); !written.Ok()) return written;
  line_.Pause(kCommandPause);
  trace_("After sending null command", "");

  reply = 0;
  if (TStatus written = line_.PutBytes({0x00, 0x04, kEchoByte}); !written.Ok()) return written;
  line_.Pause(kCommandPause);
  if (TStatus read = line_.CollectReplies(reply, TWinKeyerLine::IsAnswer); !read.Ok()) {
    return read;
  }
  trace_("After sending echo command: ", std::to_string(reply));
  return {};
}

TStatus TWinKeyerStartUp::RecoverHostMode() {
  // In host mode 13 is a no-op, or the last parameter byte of a command the last host left
  // unfinished (none takes more than three that this program sends); the host close then
  // restores the stored settings and ends a key-down. In standalone mode the keyer ignores all
  // of it. The pause lets the keyer restore its settings before the exchange.
  // The clear buffer and the key-up go before the host close, while the keyer is in host mode:
  // a host that died during a macro left text in the keyer's buffer, which a firmware whose
  // buffer outlives the host close would go on keying through this open; one that died during
  // a tune may have left the key down, and a firmware that stays in host mode after 00 03 might
  // keep it so. In standalone mode 0A and 0B are ignored, and 00 00 03 is the admin calibrate
  // (which a WinKeyer 2 or later ignores) with one byte more.
  if (TStatus written =
          line_.PutBytes({kNoOp, kNoOp, kNoOp, kClearBuffer, kKeyImmediate, 0x00, 0x00, 0x03});
      !written.Ok()) {
    return written;
  }
  (void)line_.Serial().DrainOutput();  // a line that stopped shows in the reads that follow
  line_.Pause(kCommandPause);
  uint8_t ignored = 0;  // what came meanwhile (a late answer, status bytes) is not the echo
  return line_.CollectReplies(ignored, TWinKeyerLine::IsAnswer);
}

TStatus TWinKeyerStartUp::AwaitLateEcho(uint8_t& reply, KeyerClock::time_point until) {
  while (reply != kEchoByte) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - line_.Now());
    if (left <= std::chrono::milliseconds(0)) break;
    if (TStatus ready = line_.Serial().CanRead(static_cast<int>(left.count())); !ready.Ok()) {
      return ready.Code() == ETIMEDOUT ? TStatus() : ready;  // nothing came in time
    }
    if (TStatus read = line_.CollectReplies(reply, TWinKeyerLine::IsAnswer); !read.Ok()) {
      return read;
    }
  }
  return {};
}

void TWinKeyerStartUp::ClearHostSessionMark() {
  if (marked_device_.empty()) return;
  if (marks_.Clear) marks_.Clear(marked_device_);
  marked_device_.clear();
}

TOpenOutcome TWinKeyerStartUp::Open(const std::string& device, uint16_t speed,
                                    TWinKeyerHands& hands) {
  trace_("Device: ", device);
  TSerialLine& line = line_.Serial();
  // A port that a failed echo test left connected is used again for the same device, so that a
  // retry works once the keyer answers. Another device gets a connection of its own: the old one
  // must not go on being keyed under the new name.
  if (line.Connected() && line.ConnectedDevice() != device) line.Close();
  // Connected already (a port that a failed echo test left): 9992, and the port is used again.
  const TStatus connected = line.Connect(device);
  TOpenOutcome outcome;
  if (connected.Code() == EBUSY) {
    // Another program holds the device: it is not touched, not even configured.
    outcome.error_code = EBUSY;
    outcome.error_text = connected.Text();
    outcome.error_cause = ConnectCause(line, device);
    return outcome;
  }
  // What the set-up calls give decides: a device that did not open fails them all with 9.
  TStatus set_up = line.Configure(1200, 8, 'N', 2, false, false);
  set_up.Update(line.SetDtr(true));
  set_up.Update(line.SetRts(false));
  outcome.error_code = set_up.Code();
  outcome.error_text = set_up.Text();
  // A device that opened but cannot be set up as a keyer line (not a terminal), or one that
  // hangs up or fails during the exchange, is let go with the line's error, so that the next
  // open starts afresh on whatever device is named then.
  const auto line_failed = [&](const TStatus& failed) {
    outcome.error_code = failed.Code();
    outcome.error_text = failed.Text();
    outcome.error_cause = ConnectCause(line, device);
    line.Close();
    return outcome;
  };
  if (!set_up.Ok()) return line_failed(set_up);

  line_.StartSchedule();
  // After a clean end the keyer is in standalone mode and the specified exchange is all it
  // needs. A keyer still in host mode reads its 0D bytes as Farnsworth commands, and the echo
  // test that follows may be eaten as parameters: it is brought back first.
  uint8_t reply = 0;
  const bool unclean = marks_.Present && marks_.Present(device);
  if (!unclean) {
    if (TStatus echo = EchoExchange(kSync, reply); !echo.Ok()) return line_failed(echo);
  }
  if (unclean || reply != kEchoByte) {
    const KeyerClock::time_point closed = line_.Now();  // the host close goes at once
    TStatus echo = RecoverHostMode();
    if (echo.Ok()) echo = EchoExchange(kNoOp, reply);
    if (echo.Ok()) echo = AwaitLateEcho(reply, closed + kRecoveryEchoLimit);
    if (!echo.Ok()) return line_failed(echo);
  }
  if (reply != kEchoByte) {
    outcome.error_code = kInitFailed;
    outcome.error_text = "WinKeyer USB inicialization failed";
    return outcome;  // the port stays connected; a new open runs the exchange on it again
  }

  if (TStatus written = line_.PutBytes({0x00, 0x02}); !written.Ok()) return line_failed(written);
  line_.Pause(kCommandPause);
  // no answer: the echo stays
  if (TStatus read = line_.CollectReplies(reply, TWinKeyerLine::IsAnswer); !read.Ok()) {
    return line_failed(read);
  }
  outcome.version = std::to_string(reply);
  trace_("Firmware version: ", *outcome.version);

  trace_("Speed: ", std::to_string(speed));
  TStatus started = line_.WriteSpeedNow(speed);
  if (started.Ok()) started = SendSettings();
  if (started.Ok()) started = SetUpHands(speed, hands);
  if (!started.Ok()) {
    outcome.version.reset();
    return line_failed(started);
  }
  if (marks_.Set) marks_.Set(device);
  marked_device_ = device;
  outcome.active = true;
  return outcome;
}

TStatus TWinKeyerStartUp::SendSettings() {
  for (const TWinKeyerCommand& command : settings_) {
    trace_("Keyer setting: ", HexBytes(command));
    for (const uint8_t byte : command) {
      if (TStatus written = line_.Put(byte); !written.Ok()) return written;
    }
  }
  return {};
}

TStatus TWinKeyerStartUp::SetUpHands(uint16_t speed, TWinKeyerHands& hands) {
  hands.Configure(hands_wanted_);
  if (!hands.Knob()) return {};
  const TWinKeyerCommand set_up = KnobSetupCommand(hands.Knob()->Range());
  trace_("Keyer setting: ", HexBytes(set_up));
  for (const uint8_t byte : set_up) {
    if (TStatus written = line_.Put(byte); !written.Ok()) return written;
  }
  // 02 00 after a new range: the keyer takes the knob up again and reports it; 07 asks where it
  // stands. The speed in force then is the open's again, until the knob is turned.
  if (TStatus written = line_.WriteSpeedNow(0); !written.Ok()) return written;
  if (TStatus written = line_.Put(kPotQuery); !written.Ok()) return written;
  line_.Pause(kCommandPause);
  uint8_t pot = 0;
  if (TStatus read = line_.CollectReplies(pot, TWinKeyerLine::IsPotReport); !read.Ok()) {
    return read;
  }
  if (pot != 0) trace_("Speed knob: ", std::to_string(hands.KnobFound(pot)));
  return line_.WriteSpeedNow(speed);
}

}  // namespace tonebridge
