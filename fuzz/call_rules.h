// A call on the keyer facade as the wire rules see it: what it asks, the commands it wrote, and
// the rules for what it reports (characters told as not keyed, a lost line's error) and for the
// facade's fields after it (ErrorCode, ErrorDesc and Version follow the last open).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/open_rules.h"
#include "fuzz/rule_failure.h"
#include "keyer/keyer_backend.h"
#include "keyer/keyer_time.h"
#include "platform/os_error.h"
#include "tests/keyer/recording_serial_line.h"

namespace tonebridge::fuzz {

// The facade as seen after a call.
struct TFacadeView {
  bool active = false;
  uint16_t speed = 0;
  uint16_t error_code = 0;
  std::string error_desc;
  std::string version;
  std::optional<KeyerClock::time_point> deadline;
  std::optional<uint16_t> pot_speed;  // what a pot query gave
};

// What a call asks.
struct TWireAsk {
  enum Kind {
    kNone,
    kText,
    kSpeed,
    kStop,
    kClose,
    kOpen,
    kBackspace,
    kPotRange,
    kPotQuery,
    kOther
  };
  Kind kind = kNone;
  uint16_t value = 0;
  test_support::Bytes params;
};

// The commands a call wrote.
struct TWireWritten {
  int stops = 0;
  int closes = 0;
  int speeds = 0;
  int backspaces = 0;
  int pot_ranges = 0;
  int pot_queries = 0;
};

// The lost line a call found, if any: its error, and whether a silent keyer may be its cause.
struct TWireLoss {
  bool lost = false;
  int code = 0;
  bool silent_allowed = false;
};

// What the rules follow of one call.
struct TWireCall {
  TRuleFailure failure;  // the call's name, and its record while it is taken
  TWireAsk ask;
  TWireWritten written;
  size_t told = 0;  // characters that must be told as not keyed
  TWireLoss loss;
  size_t units_begun = 0;
  uint8_t pot_reading = 0;          // the pot's place a pot query read
  std::optional<TOpenResult> open;  // what its open came to, if it had one
};

// The call's reports and the characters it told itself as not keyed (`told_by_call`) against
// the `told` characters the rules want told and the loss the rules saw.
inline void CheckReports(const TRuleFailure& failure, const std::vector<TKeyerReport>& reports,
                         size_t told_by_call, size_t told_want, const TWireLoss& loss) {
  size_t told = told_by_call;
  int losses = 0;
  for (const TKeyerReport& report : reports) {
    told += report.not_keyed;
    if (report.kind == TKeyerReport::Kind::kNotKeyed) {
      if (report.not_keyed == 0) failure.Fail("a report of nothing not keyed", "");
      continue;
    }
    ++losses;
    const int want = report.error_code == 1001 && loss.silent_allowed ? 1001 : loss.code;
    if (report.error_code != want) {
      failure.Fail("the lost line's error",
                   std::to_string(report.error_code) + ", the rules want " + std::to_string(want));
    }
    const std::string text = want == 1001 ? "WinKeyer not answering" : OsErrorText(want);
    if (report.error_text != text) failure.Fail("the lost line's error text", report.error_text);
  }
  if (losses != (loss.lost ? 1 : 0)) failure.Fail("lost-line reports", std::to_string(losses));
  if (told != told_want) {
    failure.Fail("characters told as not keyed",
                 std::to_string(told) + ", the rules want " + std::to_string(told_want));
  }
}

// ErrorCode, ErrorDesc and Version: what the last open came to.
class TOpenOutcomeRules {
 public:
  // After a call: `open` is what its open came to, if it had one.
  void Check(const TRuleFailure& failure, const TFacadeView& facade,
             const std::optional<TOpenResult>& open) {
    if (open) {
      ++opens_;
      if (open->active) {
        error_code_ = 0;
        error_desc_ = "OK";
        version_ = *open->version;
      } else if (open->error == 1000) {
        error_code_ = 1000;
        error_desc_ = "WinKeyer USB inicialization failed";
      } else {
        error_code_ = static_cast<uint16_t>(open->error);
        error_desc_ = OsErrorText(open->error);
      }
    }
    if (opens_ > 0 && (facade.error_code != error_code_ || facade.error_desc != error_desc_)) {
      failure.Fail("ErrorCode, ErrorDesc", std::to_string(facade.error_code) + " " +
                                               facade.error_desc + ", the rules want " +
                                               std::to_string(error_code_) + " " + error_desc_);
    }
    if (facade.version != version_) {
      failure.Fail("Version", facade.version + ", the rules want " + version_);
    }
  }

 private:
  int opens_ = 0;
  uint16_t error_code_ = 0;
  std::string error_desc_;
  std::string version_;
};

}  // namespace tonebridge::fuzz
