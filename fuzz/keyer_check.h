// The real keyer facade on the recording serial line, held to the wire's rules
// (fuzz/wire_rules.h) after every call: the line's record, the reports, the fields and the
// deadline. Also the front-end's timer, which runs the keyer's timed work at each deadline.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/check.h"
#include "fuzz/wire_rules.h"
#include "keyer/uCWKeying.h"
#include "tests/keyer/recording_serial_line.h"

namespace tonebridge::fuzz {

using test_support::TRecordingSerialLine;

inline constexpr char kDevice[] = "/dev/ttyUSB0";

inline std::string DescribeTime(std::optional<KeyerClock::time_point> when) {
  return when ? std::to_string(when->time_since_epoch().count()) + " ns" : "none";
}

class TKeyerRig {
 public:
  using TimeMaker = std::function<TKeyerTime(TRecordingSerialLine& line)>;

  // The facade on a fresh recording line, with the time `make_time` gives for it (the line's own
  // by default).
  explicit TKeyerRig(const TimeMaker& make_time = nullptr)
      : line_owner_(std::make_unique<TRecordingSerialLine>()),
        line(*line_owner_),
        keyer(std::move(line_owner_), make_time ? make_time(line) : line.Time()),
        rules(0) {
    keyer.Device = kDevice;
    keyer.OnReport = [this](const TKeyerReport& report) { reports.push_back(report); };
  }

 private:
  std::unique_ptr<TRecordingSerialLine> line_owner_;  // handed to the keyer at once

 public:
  std::vector<TKeyerReport> reports;  // before the keyer: its destructor may still report
  TRecordingSerialLine& line;
  TCWKeying keyer;
  TWireRules rules;

  // Before a call on the facade (then tell the rules what it asks).
  void Begin() {
    if (!line.Record().empty())
      Mismatch("the line used between calls", Describe(line.Record()), "");
    reports.clear();
    rules.Begin(line.Now());
  }

  // After the call: held to the rules. Gives the record.
  test_support::TLineRecord Check(const std::string& what, size_t told_by_call = 0,
                                  std::optional<uint16_t> pot_speed = std::nullopt) {
    test_support::TLineRecord record = TakeRecord();
    // TONEBRIDGE_FUZZ_TRACE=1 shows every step of an input (to read a failure's artifact).
    static const bool trace = std::getenv("TONEBRIDGE_FUZZ_TRACE") != nullptr;
    if (trace) {
      std::fprintf(stderr, "== %s: clock %s, waiting %zu, XOFF gate %d, deadline %s\n%s",
                   what.c_str(), DescribeTime(line.Now()).c_str(), rules.PendingBytes(),
                   rules.Gated(), DescribeTime(keyer.Deadline()).c_str(), Describe(record).c_str());
    }
    TFacadeView facade;
    facade.active = keyer.Active;
    facade.speed = keyer.Speed;
    facade.error_code = keyer.ErrorCode;
    facade.error_desc = keyer.ErrorDesc;
    facade.version = keyer.Version;
    facade.deadline = keyer.Deadline();
    facade.pot_speed = pot_speed;
    rules.End(what, record, line.Now(), reports, told_by_call, facade);
    reports.clear();
    return record;
  }

  // The keyer's end of the line.
  void HangUp() {
    line.HangUp();
    rules.HangUp();
  }
  void FailWrites(int code) {
    line.FailWrites(code);
    rules.FailWrites(code);
  }

  // The front-end's timer until `until` (none: until nothing waits), at most `max_ticks` times:
  // the clock moves on to each deadline and the timed work runs. A tick at the deadline must
  // write something or move the deadline; else the front-end would spin.
  void RunTimer(std::optional<KeyerClock::time_point> until, size_t max_ticks) {
    for (size_t i = 0; i < max_ticks; ++i) {
      const std::optional<KeyerClock::time_point> due = keyer.Deadline();
      if (!due || (until && *due > *until)) break;
      line.AdvanceTo(*due);
      Begin();
      rules.AskOther();
      keyer.Tick();
      const test_support::TLineRecord record = Check("tick");
      const bool wrote = std::any_of(record.begin(), record.end(), [](const TLineCall& call) {
        return call.kind == TLineCall::Kind::kWrite;
      });
      if (!wrote && keyer.Deadline() == due) {
        Mismatch("a tick at the deadline neither wrote nor moved it", DescribeTime(due), "");
      }
    }
    if (until) line.AdvanceTo(*until);
  }

 private:
  // The record since the last look, without the write calls made while the line was not
  // connected (they reach no device).
  test_support::TLineRecord TakeRecord() {
    test_support::TLineRecord record = line.TakeRecord();
    size_t kept = 0;
    for (TLineCall& call : record) {
      if (call.kind == TLineCall::Kind::kConnect) connected_ = true;
      if (call.kind == TLineCall::Kind::kClose) connected_ = false;
      if (call.kind == TLineCall::Kind::kWrite && !connected_) continue;
      if (&record[kept] != &call) record[kept] = std::move(call);
      ++kept;
    }
    record.resize(kept);
    return record;
  }

  bool connected_ = false;
};

}  // namespace tonebridge::fuzz
