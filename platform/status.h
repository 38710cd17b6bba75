// The outcome of one call at the edge of the operating system: success, or a failure with its
// code (an OS error number, or one of the program's own codes of os_error.h) and what failed.
// Built from errno in one place (FromErrno), so that no caller reads errno after a call of its
// own, and returned by every call that can fail: nothing is left behind for a later caller to
// remember to read.
#pragma once

#include <string>
#include <utility>

namespace tonebridge {

class [[nodiscard]] TStatus {
 public:
  // Success: code 0, "OK".
  TStatus() = default;

  // The failure `code`; `what` names the step that failed ("Error on bind"), or is empty.
  // REQUIRES: code != 0.
  static TStatus Error(int code, std::string what = {});
  // The failure errno holds now.
  static TStatus FromErrno(std::string what = {});
  // A failure told by its line alone (`line` is the whole report), with `code` behind it.
  static TStatus Plain(int code, std::string line);

  bool Ok() const { return code_ == 0; }
  int Code() const { return code_; }
  // "OK", or the text of the code: "I/O error".
  std::string Text() const;
  // The step that failed; empty when none was named.
  const std::string& What() const { return what_; }
  // The report line: "OK"; the text alone when no step was named; "Error on bind [98]: Address
  // already in use" when one was; or the line of a plain failure.
  std::string ToString() const;

  // Keeps the first failure: `next` counts only while this is a success.
  TStatus& Update(TStatus next);

  // Says in the code that a failure is of no consequence here (the comment beside it says why).
  void IgnoreError() const {}

 private:
  int code_ = 0;
  std::string what_;
  bool plain_ = false;
};

// A value, or the failure that left none: what a call at the edge of the operating system gives
// when it has something to hand back.
template <typename T>
class [[nodiscard]] TStatusOr {
 public:
  TStatusOr(T value) : value_(std::move(value)) {}  // NOLINT: a value converts implicitly
  // REQUIRES: !failure.Ok().
  TStatusOr(TStatus failure) : status_(std::move(failure)) {}  // NOLINT: so does a failure

  bool Ok() const { return status_.Ok(); }
  const TStatus& Status() const { return status_; }
  // REQUIRES: Ok().
  const T& Value() const { return value_; }
  T& Value() { return value_; }
  // The value, or `fallback` after a failure.
  T ValueOr(T fallback) const { return Ok() ? value_ : std::move(fallback); }

 private:
  T value_{};
  TStatus status_;
};

}  // namespace tonebridge
