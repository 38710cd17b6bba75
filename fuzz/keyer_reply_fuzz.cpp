// The keyer's replies. First the open exchange against a keyer the input scripts: after each of
// the open's pauses (after 0D 0D 0D, 00 04 14, 00 02 and 02 n) it answers any bytes, or none, and
// may hang up or make writes fail; up to three opens while none succeeds. Then, open or not,
// facade calls interleaved with bytes from the keyer: every byte the keyer sends is decoded as
// the table below says. After every call the line's record, the reports and the facade's fields
// must keep the wire's rules (fuzz/wire_rules.h): the open's exchange and its outcome (Active,
// ErrorCode, ErrorDesc, Version), and after it the grammar, the order and counts of what is
// keyed, XOFF and break-in, pacing, the speed pause, the pot's reading.
//
// Input: per open an attempt byte (bit 7: the device /dev/ttyUSB1 instead of /dev/ttyUSB0, bits
// 0-6: the speed), then for each pause of that open, as it comes, a phase byte (bits 0-5: n,
// bits 6-7: 0 the n bytes that follow are the answer, 1 they are answered five times over, 2 then
// the line hangs up, 3 then writes fail with ENODEV) and its n bytes. Then steps, each led by a
// byte:
//   00-3F    SendText with that many bytes (any values but 15, the status request, which the
//            wire's rules could not tell from the keyer's own: it is sent as 16), which follow
//   40       StopSending             41 a b  SetSpeed(a * 256 + b)     42  the timer until idle
//   43-4F    time passes, 1-13 byte times (the byte less 42), the timer running
//   50-57    time passes, 0.5-4 s (the low three bits + 1 half seconds), the timer running
//   58       the line hangs up       59  writes fail (EIO)   5A  the front-end reads
//   5B       Close                   5C  Open again: an attempt byte and phases as above
//   5D       DelLastChar             5E a b  SetPotRange(a, b)        5F  WinKeyerGetPotSpeed
//   60-7F    nothing
//   80-8F    the keyer sends the next 1-16 bytes (low nibble + 1); the front-end reads them
//   90-FF    the keyer sends this byte; the front-end reads it
// Bytes past the first 512 are ignored. At the end the timer runs until nothing waits (a few
// ticks only while XOFF holds the text). TONEBRIDGE_FUZZ_TRACE=1 prints every step with its line
// record, to read an input that failed.
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/keyer_check.h"
#include "keyer/winkeyer_reply.h"

namespace tonebridge::fuzz {
namespace {

using test_support::TLineRecord;

// What the keyer does during one pause of an open.
struct TPhase {
  enum class Then { kNothing, kHangUp, kFailWrites };
  Bytes answer;
  Then then = Then::kNothing;
};

TPhase ReadPhase(TInput& input) {
  TPhase phase;
  if (input.Done()) return phase;  // a keyer that says nothing
  const uint8_t control = input.Byte();
  const Bytes bytes = input.TakeBytes(control & 0x3F);
  const int mode = control >> 6;
  for (int i = 0; i < (mode == 1 ? 5 : 1); ++i) {
    phase.answer.insert(phase.answer.end(), bytes.begin(), bytes.end());
  }
  phase.then = mode == 2   ? TPhase::Then::kHangUp
               : mode == 3 ? TPhase::Then::kFailWrites
                           : TPhase::Then::kNothing;
  return phase;
}

template <typename Line>
void Play(const TPhase& phase, Line& line) {
  line.Deliver(phase.answer);
  if (phase.then == TPhase::Then::kHangUp) line.HangUp();
  if (phase.then == TPhase::Then::kFailWrites) line.FailWrites(ENODEV);
}

// The table of what the keyer's bytes mean: 11xxxxxx status (bit 0 XOFF, bit 1 break-in, bit 2
// busy, bit 4 waiting; in WK2 mode one with bit 3 set is the push-buttons'), 10xxxxxx the pot's
// reading xxxxxx, 0xxxxxxx an echoed character.
void CheckDecode(uint8_t byte) {
  for (const bool wk2 : {false, true}) {
    const TKeyerByte got = DecodeKeyerByte(byte, wk2);
    TKeyerByte want;
    if (byte >= 0xC0 && wk2 && (byte & 0x08) != 0) {
      want.kind = TKeyerByte::Kind::kPushButton;
      want.value = got.value;  // the buttons' bits: not part of this table
    } else if (byte >= 0xC0) {
      want.kind = TKeyerByte::Kind::kStatus;
      want.xoff = (byte & 0x01) != 0;
      want.break_in = (byte & 0x02) != 0;
      want.busy = (byte & 0x04) != 0;
      want.waiting = (byte & 0x10) != 0;
    } else if (byte >= 0x80) {
      want.kind = TKeyerByte::Kind::kPot;
      want.value = byte - 0x80;
    } else {
      want.kind = TKeyerByte::Kind::kEcho;
      want.value = byte;
    }
    const auto describe = [](const TKeyerByte& b) {
      return std::to_string(static_cast<int>(b.kind)) + " xoff " + std::to_string(b.xoff) +
             " break-in " + std::to_string(b.break_in) + " busy " + std::to_string(b.busy) +
             " waiting " + std::to_string(b.waiting) + " value " + std::to_string(b.value);
    };
    if (describe(got) != describe(want)) {
      Mismatch(("DecodeKeyerByte " + std::to_string(byte) + (wk2 ? " wk2" : "")).c_str(),
               describe(got), describe(want));
    }
  }
}

class TReplies {
 public:
  explicit TReplies(TInput& input)
      : input_(input), rig_([this](test_support::TRecordingSerialLine& line) {
          // The keyer's turn comes in the open's pauses.
          const TKeyerTime time = line.Time();
          return TKeyerTime{[this, time](std::chrono::milliseconds length) {
                              time.Pause(length);
                              if (opening_) {
                                played_.push_back(ReadPhase(input_));
                                Play(played_.back(), rig_.line);
                              }
                            },
                            time.Now, time.Hold};
        }) {
    rig_.rules.on_open_pause = [this](size_t pause) {
      // The rules hear what the keyer did in that pause; one the real open did not make finds
      // a silent keyer (and the record tells).
      if (pause >= played_.size()) return;
      if (played_[pause].then == TPhase::Then::kHangUp) rig_.rules.HangUp();
      if (played_[pause].then == TPhase::Then::kFailWrites) rig_.rules.FailWrites(ENODEV);
    };
  }

  void Open() {
    const uint8_t attempt = input_.Byte();
    const std::string device = attempt & 0x80 ? "/dev/ttyUSB1" : kDevice;
    rig_.keyer.Device = device;
    rig_.keyer.Speed = attempt & 0x7F;
    played_.clear();
    rig_.Begin();
    rig_.rules.AskOpen(device, static_cast<uint16_t>(attempt & 0x7F));
    opening_ = true;
    rig_.keyer.Open();
    opening_ = false;
    rig_.Check("open");
  }

  bool Active() const { return rig_.keyer.Active; }

  void Step(uint8_t step) {
    if (step == 0x5C) {
      rig_.FailWrites(0);
      return Open();
    }
    if (step >= 0x80) {
      const Bytes bytes = step < 0x90 ? input_.TakeBytes((step & 0x0F) + 1u) : Bytes{step};
      for (const uint8_t byte : bytes) CheckDecode(byte);
      rig_.line.Deliver(bytes);
      return Read();
    }
    if (step == 0x42) return rig_.RunTimer(std::nullopt, 1024);
    if (step > 0x42 && step < 0x50) {
      return rig_.RunTimer(rig_.line.Now() + (step - 0x42) * kByteTime, 1024);
    }
    if (step >= 0x50 && step < 0x58) {
      return rig_.RunTimer(rig_.line.Now() + ((step & 0x07) + 1) * std::chrono::milliseconds(500),
                           1024);
    }
    if (step == 0x58) return rig_.HangUp();
    if (step == 0x59) return rig_.FailWrites(EIO);
    if (step == 0x5A) return Read();
    rig_.Begin();
    size_t told = 0;
    std::optional<uint16_t> pot;
    if (step < 0x40) {
      std::string text(input_.Take(step));
      std::replace(text.begin(), text.end(), '\x15', '\x16');
      rig_.rules.AskText(text);
      rig_.keyer.SendText(text);
      told = rig_.keyer.TakeNotKeyed();
    } else if (step == 0x40) {
      rig_.rules.AskStop();
      rig_.keyer.StopSending();
    } else if (step == 0x41 || step == 0x5E) {
      const uint8_t high = input_.Byte();
      const uint8_t low = input_.Byte();
      if (step == 0x41) {
        rig_.rules.AskSpeed(static_cast<uint16_t>(high << 8 | low));
        rig_.keyer.SetSpeed(static_cast<uint16_t>(high << 8 | low));
      } else {
        rig_.rules.AskPotRange(high, low);
        rig_.keyer.SetPotRange(high, low);
      }
    } else if (step == 0x5B) {
      rig_.rules.AskClose();
      rig_.keyer.Close();
    } else if (step == 0x5D) {
      rig_.rules.AskBackspace();
      rig_.keyer.DelLastChar();
    } else if (step == 0x5F) {
      rig_.rules.AskPotQuery();
      pot = rig_.keyer.WinKeyerGetPotSpeed();
    } else {
      rig_.rules.AskOther();
    }
    rig_.Check("step " + std::to_string(step), told, pot);
  }

  // The end: what waits goes out, unless XOFF holds it; then nothing asked may be left.
  void Finish() {
    rig_.RunTimer(std::nullopt, rig_.rules.Xoff() ? 8 : rig_.rules.PendingBytes() + 64);
    rig_.rules.Finish();
  }

 private:
  void Read() {
    rig_.Begin();
    rig_.rules.AskOther();
    rig_.keyer.ReadNow();
    rig_.Check("read");
  }

  TInput& input_;
  bool opening_ = false;
  std::vector<TPhase> played_;  // what the keyer did in this open's pauses
  TKeyerRig rig_;
};

}  // namespace
}  // namespace tonebridge::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tonebridge::fuzz;
  // Past 512 bytes an input only repeats what shorter ones do, and slows the run down.
  TInput input(data, std::min<size_t>(size, 512));
  TReplies replies(input);
  replies.Open();
  for (int attempt = 1; attempt < 3 && !replies.Active() && !input.Done(); ++attempt) {
    replies.Open();
  }
  while (!input.Done()) replies.Step(input.Byte());
  replies.Finish();
  return 0;
}
