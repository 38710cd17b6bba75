// The whole chain from datagram bytes to the WinKeyer's wire: messages go through the command
// server's interpreter into the keyer facade, opened on a recording serial line whose keyer
// answers the open; the line's fake clock makes every pause and the pacing free. Between
// messages the keyer says things of its own (status, pot, echo), time passes with the
// front-end's timer running the keyer's timed work, the line hangs up or fails, the keyer is
// closed or opened again. After every step the line's record, the reports and the facade must
// keep the wire's rules (fuzz/wire_rules.h), fed with what a model of the message rules asks of
// the keyer; the log lines must be the ones the message rules give, with "Not keyed: N
// characters" where the wire's rules count N.
//
// Input: two bytes, the speed before the open and the keyer's answer to the host open (its
// version); then steps, each led by one byte:
//   00-7F    a datagram of that many bytes, which follow
//   80-8F    the keyer sends the next 1-16 bytes (low nibble + 1); the front-end reads them
//   90-9F    time passes, 1-16 byte times (low nibble + 1), the timer running
//   A0-AF    time passes, 250 ms to 4 s (low nibble + 1 quarter seconds), the timer running
//   B0       the timer runs until nothing waits
//   B1       the line hangs up          B2  writes fail (EIO)      B3  the front-end reads
//   B4       the keyer is opened again (writes work again)         B5  the keyer is closed
//   B6-BF    nothing
//   C0-FF    the keyer sends this status byte; the front-end reads it
// Bytes past the first 512 are ignored. At the end the timer runs until nothing waits (a few
// ticks only while XOFF holds the text), and nothing asked may be left unless XOFF holds it.
// TONEBRIDGE_FUZZ_TRACE=1 prints every step with its line record, to read an input that failed.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/interpreter_model.h"
#include "fuzz/keyer_check.h"
#include "server/command_server.h"
#include "server/facade_keyer.h"

namespace tonebridge::fuzz {
namespace {

using test_support::TLineRecord;

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + " | ";
  return text;
}

// The message rules: what a message asks of the keyer, and the log lines but "Not keyed".
void ModelInterpret(std::string_view message, TWireRules& rules, std::vector<std::string>& log) {
  if (!message.empty() && message[0] == '\x1b') {
    if (message.size() >= 2 && message[1] == '2') {
      const int32_t speed = ModelSpeed(message.substr(2));
      log.push_back("Setting speed to " + std::to_string(speed) + " WPM");
      rules.AskSpeed(static_cast<uint16_t>(static_cast<uint32_t>(speed) & 0xFFFF));
    } else if (message.size() >= 2 && message[1] == '4') {
      rules.AskStop();
      log.push_back("Sending stopped");
    } else {
      rules.AskOther();
    }
  } else if (!message.empty()) {
    std::string accepted;
    for (const char byte : message) {
      if (!ModelKeyable(byte)) break;
      accepted += byte;
    }
    rules.AskText(accepted);
    if (accepted != " ") log.push_back("Sending ..." + accepted);
  } else {
    rules.AskOther();
  }
}

class TChain {
 public:
  TChain(uint16_t speed, uint8_t version)
      : server_(std::make_unique<TFacadeKeyer>(rig_.keyer),
                [this](const std::string& line) { log_.push_back(line); }) {
    rig_.line.Answer({0x00, 0x04, 0x14}, {0x14});
    rig_.line.Answer({0x00, 0x02}, {version});
    rig_.keyer.Speed = speed;
    Open(speed);
  }

  void Open(std::optional<uint16_t> speed = std::nullopt) {
    rig_.FailWrites(0);
    rig_.Begin();
    rig_.rules.AskOpen(kDevice, speed);
    rig_.keyer.Open();
    rig_.Check("open");
  }

  void Message(std::string_view message) {
    rig_.Begin();
    std::vector<std::string> model_log;
    ModelInterpret(message, rig_.rules, model_log);
    // The server tells once that this dialect does not act on a reset, at the first ESC 0.
    if (!reset_told_ && message.size() >= 2 && message[0] == '\x1b' && message[1] == '0') {
      model_log.push_back(
          "Ignored a reset (ESC 0): not acted on in this dialect; a logger whose stop key sends "
          "ESC 0 wants [Keyer] dialect = cwdaemon");
      reset_told_ = true;
    }
    server_.Interpret(message);
    // The keyer's count of what it could not take, as the log tells it.
    size_t told = 0;
    static constexpr std::string_view kNotKeyed = "Not keyed: ";
    if (!log_.empty() && log_.back().rfind(kNotKeyed, 0) == 0) {
      told = std::stoul(log_.back().substr(kNotKeyed.size()));
      const std::string line = "Not keyed: " + std::to_string(told) + " characters";
      if (told == 0 || log_.back() != line) Mismatch("the not-keyed line", log_.back(), line);
      log_.pop_back();
    }
    if (log_ != model_log) Mismatch("log lines", Joined(log_), Joined(model_log));
    log_.clear();
    const TLineRecord record = rig_.Check("message", told);
    // A message the interpreter drops reaches nothing.
    const bool dropped =
        message.empty() ||
        (message[0] == '\x1b' && (message.size() < 2 || (message[1] != '2' && message[1] != '4')));
    if (dropped && !record.empty()) {
      Mismatch("a dropped message reached the line", Describe(record), "");
    }
  }

  void KeyerSays(const Bytes& bytes) {
    rig_.line.Deliver(bytes);
    Read();
  }

  void Read() {
    rig_.Begin();
    rig_.rules.AskOther();
    rig_.keyer.ReadNow();
    rig_.Check("read");
  }

  void Pass(std::chrono::microseconds time) { rig_.RunTimer(rig_.line.Now() + time, 1024); }

  void RunUntilIdle(size_t max_ticks) { rig_.RunTimer(std::nullopt, max_ticks); }

  void HangUp() { rig_.HangUp(); }
  void FailWrites() { rig_.FailWrites(EIO); }

  void Close() {
    rig_.Begin();
    rig_.rules.AskClose();
    rig_.keyer.Close();
    rig_.Check("close");
  }

  // Ticks enough to send what waits; only a few while XOFF holds it (each asks for the status).
  size_t TicksToIdle() const {
    return rig_.rules.Xoff() ? 8 : std::min<size_t>(rig_.rules.PendingBytes() + 64, 1024);
  }
  void Finish() const { rig_.rules.Finish(); }

 private:
  TKeyerRig rig_;
  std::vector<std::string> log_;
  TCommandServer server_;
  bool reset_told_ = false;
};

}  // namespace
}  // namespace tonebridge::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tonebridge::fuzz;
  // Past 512 bytes an input only repeats what shorter ones do, and slows the run down.
  TInput input(data, std::min<size_t>(size, 512));
  const uint8_t speed = input.Byte();
  const uint8_t version = input.Byte();
  TChain chain(speed, version);
  while (!input.Done()) {
    const uint8_t step = input.Byte();
    if (step < 0x80) {
      chain.Message(input.Take(step));
    } else if (step < 0x90) {
      const std::string_view bytes = input.Take((step & 0x0F) + 1u);
      chain.KeyerSays(Bytes(bytes.begin(), bytes.end()));
    } else if (step < 0xA0) {
      chain.Pass(((step & 0x0F) + 1) * kByteTime);
    } else if (step < 0xB0) {
      chain.Pass(((step & 0x0F) + 1) * std::chrono::microseconds(250000));
    } else if (step >= 0xC0) {
      chain.KeyerSays({step});
    } else if (step == 0xB0) {
      chain.RunUntilIdle(1024);
    } else if (step == 0xB1) {
      chain.HangUp();
    } else if (step == 0xB2) {
      chain.FailWrites();
    } else if (step == 0xB3) {
      chain.Read();
    } else if (step == 0xB4) {
      chain.Open();
    } else if (step == 0xB5) {
      chain.Close();
    }
  }
  chain.RunUntilIdle(chain.TicksToIdle());
  chain.Finish();
  return 0;
}
