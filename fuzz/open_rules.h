// The rules of the open: connect, 1200 8N2, DTR on, RTS off; 0D 0D 0D, pause; 00 04 14, pause,
// collect; if the last answer (below 80) is not 14: 13 13 13 0A 0B 00 00 03, drain, pause,
// collect, the exchange again with 13 as its sync, and while its answer is not 14 and 500 ms
// since the 0A 0B 00 00 03 have not passed, one wait for the rest of them, or reading and
// collecting what came; then 1000 "WinKeyer USB inicialization failed" (the port stays), or
// 00 02, pause, collect (the version: the last answer, else the echo's 20), drain, 02 n, pause.
// Collecting reads until 10 ms of quiet, at most 256 bytes. A write or a read that fails lets
// the port go with the line's error.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "fuzz/line_end.h"
#include "fuzz/rule_failure.h"
#include "keyer/keyer_time.h"
#include "tests/keyer/recording_serial_line.h"

namespace tonebridge::fuzz {

// What an open came to.
struct TOpenResult {
  bool active = false;
  int error = 0;
  std::optional<std::string> version;
};

// Holds the open's record, from its connect at `at` to its end (where it leaves `at`), to the
// rules, for the device `device` and the speed `speed`; moves `now` by its pauses and quiet
// periods and calls `on_pause` at each pause (numbered from 0). Stops the run at a broken rule.
inline TOpenResult CheckOpenExchange(const TRuleFailure& failure, size_t& at,
                                     KeyerClock::time_point& now, TLineEnd& line,
                                     const std::string& device, uint16_t speed,
                                     const std::function<void(size_t pause)>& on_pause) {
  using namespace std::chrono_literals;
  namespace line_call = test_support::line_call;
  using test_support::TLineCall;
  const test_support::TLineRecord& r = *failure.record;
  const auto call = [&](const TLineCall& want) {
    if (at >= r.size() || r[at] != want) {
      failure.Fail("the open's exchange",
                   "want " + test_support::Describe({want}) + " at entry " + std::to_string(at));
    }
    ++at;
  };
  if (r[at].text != device) failure.Fail("the open connects another device", r[at].text);
  if (!line.connected) {
    line.connected = true;
    line.hung_up = false;
  }
  ++at;
  call(line_call::Configure(1200, 8, 'N', 2, false, false));
  call(line_call::Dtr(true));
  call(line_call::Rts(false));
  size_t pauses = 0;
  TOpenResult result;
  // Each returns false when the line failed (and the port was let go).
  const auto write = [&](uint8_t byte) {
    call(line_call::Write(byte));
    if (!line.Failing()) return true;
    result.error = line.WriteError();
    call(line_call::Close());
    line.LetGo();
    return false;
  };
  const auto pause = [&] {
    call(line_call::Pause(50ms));
    now += 50ms;
    if (on_pause) on_pause(pauses);
    ++pauses;
  };
  const auto collect = [&](uint8_t& last) {
    for (int count = 0; count < 256; ++count) {
      if (at < r.size() && r[at].kind == TLineCall::Kind::kRead) {
        if (r[at].bytes[0] < 0x80) last = r[at].bytes[0];
        ++at;
        continue;
      }
      if (line.hung_up) {  // readable, nothing to read
        result.error = EIO;
        call(line_call::Close());
        line.LetGo();
        return false;
      }
      call(line_call::Quiet(10ms));
      now += 10ms;
      return true;
    }
    return true;
  };
  uint8_t reply = 0;
  const auto exchange = [&](uint8_t sync) {
    if (!write(sync) || !write(sync) || !write(sync)) return false;
    pause();
    reply = 0;
    if (!write(0x00) || !write(0x04) || !write(0x14)) return false;
    pause();
    return collect(reply);
  };
  const auto finish = [&] {  // the open's record ends here
    if (at != r.size()) failure.Fail("the open's record goes on", "at entry " + std::to_string(at));
    return result;
  };
  if (!exchange(0x0D)) return finish();
  if (reply != 0x14) {
    const KeyerClock::time_point recovery = now;
    for (const uint8_t byte : {0x13, 0x13, 0x13, 0x0A, 0x0B, 0x00, 0x00, 0x03}) {
      if (!write(byte)) return finish();
    }
    call(line_call::Drain());
    pause();
    uint8_t ignored = 0;
    if (!collect(ignored) || !exchange(0x13)) return finish();
    while (reply != 0x14 && now < recovery + 500ms) {
      if (at < r.size() && r[at].kind == TLineCall::Kind::kRead) {
        if (!collect(reply)) return finish();
        continue;
      }
      if (line.hung_up) {
        if (!collect(reply)) return finish();
        continue;
      }
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(recovery + 500ms - now);
      call(line_call::Quiet(left));
      now += left;
      break;
    }
  }
  if (reply != 0x14) {
    result.error = 1000;
    return finish();
  }
  if (!write(0x00) || !write(0x02)) return finish();
  pause();
  if (!collect(reply)) return finish();
  result.version = std::to_string(reply);
  // The speed, as outside a session: drain, 02 n, a pause in the call; a failed write is
  // found after the pause.
  call(line_call::Drain());
  const auto try_write = [&](uint8_t byte) {
    call(line_call::Write(byte));
    if (line.Failing()) result.error = line.WriteError();
    return !line.Failing();
  };
  const bool sent = try_write(0x02) && try_write(static_cast<uint8_t>(speed & 0xFF));
  if (!sent) {
    pause();
    call(line_call::Close());
    line.LetGo();
    result.version.reset();
    return finish();
  }
  pause();
  finish();
  result.active = true;
  return result;
}

}  // namespace tonebridge::fuzz
