/*
 * Builds failures and turns them into text: the other factories go through Error, and the report
 * line takes its form from the code, the plain flag and the step, tested in that order.
 */
#include "platform/status.h"

#include <cerrno>
#include <utility>

#include "platform/os_error.h"

namespace tonebridge {

TStatus TStatus::Error(int code, std::string what) {
  TStatus status;
  status.code_ = code;
  status.what_ = std::move(what);
  return status;
}

TStatus TStatus::FromErrno(std::string what) {
  return Error(errno, std::move(what));
}

TStatus TStatus::Plain(int code, std::string line) {
  TStatus status = Error(code, std::move(line));
  status.plain_ = true;
  return status;
}

std::string TStatus::Text() const {
  return code_ == 0 ? "OK" : OsErrorText(code_);
}

std::string TStatus::ToString() const {
  if (code_ == 0) return "OK";
  // Must come before the suffix is added: a plain failure's what_ is already the whole report.
  if (plain_) return what_;
  if (what_.empty()) return OsErrorText(code_);
  return what_ + OsErrorSuffix(code_);
}

TStatus& TStatus::Update(TStatus next) {
  if (Ok()) *this = std::move(next);
  return *this;
}

}  // namespace tonebridge
