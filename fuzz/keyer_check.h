// The real keyer facade on the recording serial line beside its model (fuzz/keyer_model.h): after
// every call both must agree on the line's record, the reports, the fields and the deadline.
// Also the front-end's timer, which runs the keyer's timed work at each deadline.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "fuzz/check.h"
#include "fuzz/keyer_model.h"
#include "keyer/uCWKeying.h"
#include "tests/platform/recording_serial_line.h"

namespace tonebridge::fuzz {

using test_support::TRecordingSerialLine;

inline std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + " | ";
  return text;
}

inline std::string DescribeTime(std::optional<KeyerClock::time_point> when) {
  return when ? std::to_string(when->time_since_epoch().count()) + " ns" : "none";
}

class TKeyerPair {
 public:
  using TimeMaker = std::function<TKeyerTime(TRecordingSerialLine& line)>;

  // The facade on a fresh recording line, with the time `make_time` gives for it (the line's own
  // by default); the model starts at the line's clock.
  explicit TKeyerPair(const TimeMaker& make_time = nullptr)
      : line_owner_(std::make_unique<TRecordingSerialLine>()),
        line(*line_owner_),
        keyer(std::move(line_owner_), make_time ? make_time(line) : line.Time()),
        model(line.Now()) {
    keyer.Device = kModelDevice;
    keyer.OnReport = [this](const TKeyerReport& report) {
      reports.push_back(DescribeReport(report));
    };
  }

 private:
  std::unique_ptr<TRecordingSerialLine> line_owner_;  // handed to the keyer at once

 public:
  std::vector<std::string> reports;  // before the keyer: its destructor may still report
  TRecordingSerialLine& line;
  TCWKeying keyer;
  TModelKeyer model;
  // Sees every record that Compare checked.
  std::function<void(const test_support::TLineRecord& record)> on_record;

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

  // After one call on both: the same record, reports, fields and deadline. Gives the record.
  test_support::TLineRecord Compare(const std::string& what) {
    test_support::TLineRecord got = TakeRecord();
    const test_support::TLineRecord want = model.TakeRecord();
    // TONEBRIDGE_FUZZ_TRACE=1 shows every step of an input (to read a failure's artifact).
    static const bool trace = std::getenv("TONEBRIDGE_FUZZ_TRACE") != nullptr;
    if (trace) {
      std::fprintf(stderr, "== %s: waiting %zu, XOFF %d, deadline %s\n%s", what.c_str(),
                   model.Waiting(), model.Xoff(), DescribeTime(model.Deadline()).c_str(),
                   Describe(got).c_str());
    }
    if (got != want) Mismatch((what + ": line record").c_str(), Describe(got), Describe(want));
    const std::vector<std::string> want_reports = model.TakeReports();
    if (reports != want_reports) {
      Mismatch((what + ": reports").c_str(), Joined(reports), Joined(want_reports));
    }
    reports.clear();
    if (on_record) on_record(got);
    Same(what, "Active", keyer.Active, model.active);
    Same(what, "Speed", keyer.Speed, model.speed);
    Same(what, "ErrorCode", keyer.ErrorCode, model.error_code);
    Same(what, "ErrorDesc", keyer.ErrorDesc, model.error_desc);
    Same(what, "Version", keyer.Version, model.version);
    Same(what, "line connected", line.Connected(), model.line.connected);
    if (line.Now() != model.Now()) {
      Mismatch((what + ": clock").c_str(), DescribeTime(line.Now()), DescribeTime(model.Now()));
    }
    if (keyer.Deadline() != model.Deadline()) {
      Mismatch((what + ": deadline").c_str(), DescribeTime(keyer.Deadline()),
               DescribeTime(model.Deadline()));
    }
    return got;
  }

  // The front-end's timer until `until` (none: until nothing waits), at most `max_ticks` times:
  // the clock moves on to each deadline and the timed work runs. A tick at the deadline must
  // write something or move the deadline; else the front-end would spin.
  void RunTimer(std::optional<KeyerClock::time_point> until, size_t max_ticks) {
    for (size_t i = 0; i < max_ticks; ++i) {
      const std::optional<KeyerClock::time_point> due = keyer.Deadline();
      if (!due || (until && *due > *until)) break;
      line.AdvanceTo(*due);
      model.AdvanceTo(*due);
      keyer.Tick();
      model.Tick();
      const test_support::TLineRecord record = Compare("tick");
      const bool wrote = std::any_of(record.begin(), record.end(), [](const TLineCall& call) {
        return call.kind == TLineCall::Kind::kWrite;
      });
      if (!wrote && keyer.Deadline() == due) {
        Mismatch("a tick at the deadline neither wrote nor moved it", DescribeTime(due), "");
      }
    }
    if (until) {
      line.AdvanceTo(*until);
      model.AdvanceTo(*until);
    }
  }

 private:
  template <typename T>
  static void Same(const std::string& what, const char* field, const T& got, const T& want) {
    if (got == want) return;
    if constexpr (std::is_same_v<T, std::string>) {
      Mismatch((what + ": " + field).c_str(), got, want);
    } else {
      Mismatch((what + ": " + field).c_str(), std::to_string(got), std::to_string(want));
    }
  }

  bool connected_ = false;
};

}  // namespace tonebridge::fuzz
