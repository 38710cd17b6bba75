// The whole chain from datagram bytes to the WinKeyer's wire: messages go through the command
// server's interpreter into the keyer facade, opened on a recording serial line whose keyer
// answers the open; the line's fake clock makes every pause and the pacing free. Between
// messages the keyer says things of its own (status, pot, echo), time passes with the
// front-end's timer running the keyer's timed work, the line hangs up or fails, the keyer is
// closed or opened again. After every step the facade must match its model (fuzz/keyer_model.h)
// fed by a model of the message rules, log lines included; and whatever happens, the wire
// keeps its grammar (TWireGrammar below).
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
// ticks only while XOFF holds the text). TONEBRIDGE_FUZZ_TRACE=1 prints every step with its line
// record, to read an input that failed.
// The model also holds the keyer to its 64 KiB bound on waiting text, but no input here comes
// near it: filling it takes some 20,000 characters, a hundred times the cost of a usual input.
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
#include "fuzz/keyer_model.h"
#include "server/command_server.h"

namespace tonebridge::fuzz {
namespace {

using test_support::TLineRecord;

// The message rules, driving the model keyer; the log lines as the command server writes them.
void ModelInterpret(std::string_view message, TModelKeyer& keyer, std::vector<std::string>& log) {
  if (!message.empty() && message[0] == '\x1b') {
    if (message.size() >= 2 && message[1] == '2') {
      const int32_t speed = ModelSpeed(message.substr(2));
      log.push_back("Setting speed to " + std::to_string(speed) + " WPM");
      keyer.SetSpeed(static_cast<uint16_t>(static_cast<uint32_t>(speed) & 0xFFFF));
    } else if (message.size() >= 2 && message[1] == '4') {
      keyer.StopSending();
      log.push_back("Sending stopped");
    }
  } else if (!message.empty()) {
    std::string accepted;
    for (const char byte : message) {
      if (!ModelKeyable(byte)) break;
      accepted += byte;
      keyer.SendText(std::string(1, byte));
    }
    if (accepted != " ") log.push_back("Sending ..." + accepted);
  }
  if (const size_t not_keyed = keyer.TakeNotKeyed(); not_keyed > 0) {
    log.push_back("Not keyed: " + std::to_string(not_keyed) + " characters");
  }
}

// What every byte stream after an open looks like, whatever the model says: one byte per write
// call; units whole (1B and two letters, 1C and its speed byte, or a character the interpreter
// accepts and that goes as itself); commands 02 n, 0A, 15, 1E, 00 03 only between units; no new
// unit while the last status byte read said XOFF. An abort 0A or a break-in ends an XOFF, and a
// status read less than two byte times after the 0A was on its way before it; a status that
// answers a 15 (read two byte times or more after it) with XOFF and not busy lets one unit pass.
// `now` is the clock of the step whose record this is (no time passes within one after an open).
class TWireGrammar {
 public:
  void Take(const TLineRecord& record, KeyerClock::time_point now) {
    for (const TLineCall& call : record) {
      if (call.kind == TLineCall::Kind::kConnect) opening_ = true;
      if (opening_) continue;  // the open's exchange is the model's to check
      if (call.kind == TLineCall::Kind::kRead && (call.bytes[0] & 0xC0) == 0xC0) {
        Status(call.bytes[0], now);
      }
      if (call.kind == TLineCall::Kind::kWrite) Write(call.bytes, now);
    }
  }
  // The open is over: a fresh keyer, no status yet.
  void Opened() {
    opening_ = false;
    xoff_ = false;
    pass_ = false;
    cleared_at_.reset();
    asked_.clear();
    unit_left_ = 0;
    command_left_ = 0;
  }

 private:
  void Status(uint8_t byte, KeyerClock::time_point now) {
    if ((byte & 0x02) != 0) {  // break-in
      xoff_ = false;
      pass_ = false;
      return;
    }
    if (cleared_at_ && now < *cleared_at_ + 2 * kModelByteTime) return;
    xoff_ = (byte & 0x01) != 0;
    // The 15s this status can answer.
    const auto answered = std::remove_if(asked_.begin(), asked_.end(), [now](auto asked) {
      return now >= asked + 2 * kModelByteTime;
    });
    if (answered != asked_.end()) {
      pass_ = xoff_ && (byte & 0x04) == 0;
      asked_.erase(answered, asked_.end());
    } else if (!xoff_) {
      pass_ = false;
    }
  }

  void Write(const Bytes& bytes, KeyerClock::time_point now) {
    if (bytes.size() != 1) Mismatch("a write call of other than one byte", Hex(bytes), "1 byte");
    const uint8_t byte = bytes[0];
    if (unit_left_ > 0) {
      if (merge_ && (byte < 'A' || byte > 'Z'))
        Mismatch("a merge without its letter", Hex(bytes), "A-Z");
      --unit_left_;
      return;
    }
    if (command_left_ > 0) {
      if (close_ && byte != 0x03) Mismatch("00 not followed by 03", Hex(bytes), "03");
      --command_left_;
      return;
    }
    close_ = byte == 0x00;
    if (byte == 0x02 || byte == 0x00) {
      command_left_ = 1;
      return;
    }
    if (byte == 0x0A) {
      xoff_ = false;
      pass_ = false;
      cleared_at_ = now;
      return;
    }
    if (byte == 0x15) {
      asked_.push_back(now);
      return;
    }
    if (byte == 0x1E) return;
    // A new unit.
    if (xoff_ && !pass_) Mismatch("a new unit while the keyer said XOFF", Hex(bytes), "");
    pass_ = false;
    merge_ = byte == 0x1B;
    if (byte == 0x1B || byte == 0x1C) {
      unit_left_ = byte == 0x1B ? 2 : 1;
      return;
    }
    const char c = static_cast<char>(byte);
    if (!ModelKeyable(c) || (c >= 'a' && c <= 'z') ||
        std::string_view("+-()./:=?@").find(c) != std::string_view::npos) {
      Mismatch("a byte the interpreter never hands over as itself", Hex(bytes), "");
    }
  }

  static std::string Hex(const Bytes& bytes) {
    std::string text;
    for (const uint8_t b : bytes) text += " " + std::to_string(b);
    return text;
  }

  bool opening_ = false;
  bool xoff_ = false;
  bool pass_ = false;                                 // a stale XOFF lets one unit pass
  std::optional<KeyerClock::time_point> cleared_at_;  // the last 0A
  std::vector<KeyerClock::time_point> asked_;         // the 15s not answered yet
  bool merge_ = false;
  bool close_ = false;
  int unit_left_ = 0;
  int command_left_ = 0;
};

class TChain {
 public:
  TChain(uint16_t speed, uint8_t version)
      : server_(pair_.keyer, [this](const std::string& line) { log_.push_back(line); }) {
    pair_.on_record = [this](const TLineRecord& record) {
      grammar_.Take(record, pair_.line.Now());
    };
    pair_.line.Answer({0x00, 0x04, 0x14}, {0x14});
    pair_.line.Answer({0x00, 0x02}, {version});
    pair_.model.line.answers = {{{0x00, 0x04, 0x14}, {0x14}}, {{0x00, 0x02}, {version}}};
    pair_.keyer.Speed = speed;
    pair_.model.speed = speed;
    Open();
  }

  void Open() {
    pair_.line.FailWrites(0);
    pair_.model.line.FailWrites(0);
    pair_.keyer.Open();
    pair_.model.Open();
    Check("open");
    grammar_.Opened();
  }

  void Message(std::string_view message) {
    server_.Interpret(message);
    ModelInterpret(message, pair_.model, model_log_);
    const TLineRecord record = Check("message");
    if (log_ != model_log_) Mismatch("log lines", Joined(log_), Joined(model_log_));
    log_.clear();
    model_log_.clear();
    // A message the interpreter drops reaches nothing.
    const bool dropped =
        message.empty() ||
        (message[0] == '\x1b' && (message.size() < 2 || (message[1] != '2' && message[1] != '4')));
    if (dropped && !record.empty()) {
      Mismatch("a dropped message reached the line", Describe(record), "");
    }
  }

  void KeyerSays(const Bytes& bytes) {
    pair_.line.Deliver(bytes);
    pair_.model.line.Deliver(bytes);
    Read();
  }

  void Read() {
    pair_.keyer.ReadNow();
    pair_.model.ReadNow();
    Check("read");
  }

  void Pass(std::chrono::microseconds time) {
    pair_.RunTimer(pair_.line.Now() + time, 1024);
    Check("time");
  }

  void RunUntilIdle(size_t max_ticks) {
    pair_.RunTimer(std::nullopt, max_ticks);
    Check("timer");
  }

  void HangUp() {
    pair_.line.HangUp();
    pair_.model.line.HangUp();
    Check("hang-up");
  }

  void FailWrites() {
    pair_.line.FailWrites(EIO);
    pair_.model.line.FailWrites(EIO);
    Check("failing writes");
  }

  void Close() {
    pair_.keyer.Close();
    pair_.model.Close();
    Check("close");
  }

  // Ticks enough to send what waits; only a few while XOFF holds it (each asks for the status).
  size_t TicksToIdle() const {
    return pair_.model.Xoff() ? 8 : std::min<size_t>(pair_.model.Waiting() + 64, 1024);
  }

 private:
  TLineRecord Check(const std::string& what) { return pair_.Compare(what); }

  TKeyerPair pair_;
  std::vector<std::string> log_;
  std::vector<std::string> model_log_;
  TCommandServer server_;
  TWireGrammar grammar_;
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
      chain.Pass(((step & 0x0F) + 1) * kModelByteTime);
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
  return 0;
}
