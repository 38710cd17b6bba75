// How a wire rule that was broken stops the run: the call being checked, the rule, what was
// seen, and the call's whole line record.
#pragma once

#include <string>

#include "fuzz/check.h"
#include "tests/keyer/recording_serial_line.h"

namespace tonebridge::fuzz {

struct TRuleFailure {
  std::string what;                                   // the call being checked
  const test_support::TLineRecord* record = nullptr;  // its record, while it is checked

  [[noreturn]] void Fail(const std::string& rule, const std::string& detail) const {
    Fail(what, rule, detail);
  }
  [[noreturn]] void Fail(const std::string& call, const std::string& rule,
                         const std::string& detail) const {
    std::string context;
    if (record != nullptr) context = test_support::Describe(*record);
    Mismatch((call + ": " + rule).c_str(), detail, context);
  }
};

}  // namespace tonebridge::fuzz
