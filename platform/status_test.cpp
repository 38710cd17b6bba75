/*
 * Pins down what a status reports, then how errno is captured, how a value or its failure is
 * handed back, and how several results merge into one. Some codes are written as literals, so the
 * Linux error numbers are fixed here too.
 */
#include "platform/status.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/os_error.h"

namespace tonebridge {
namespace {

TEST(Status, CodeTextAndReportLine) {
  struct Case {
    TStatus status;
    bool ok;
    int code;
    std::string text;
    std::string line;
  };
  // The rows reach each branch of the report line; in the plain one the code shows only through
  // Code and Text. The wording is that of OsErrorText, not of glibc's strerror, which has
  // "Input/output error" for 5.
  const Case cases[] = {
      {TStatus(), true, 0, "OK", "OK"},
      {TStatus::Error(EIO), false, 5, "I/O error", "I/O error"},
      {TStatus::Error(EADDRINUSE, "Error on bind"), false, 98, "Address already in use",
       "Error on bind [98]: Address already in use"},
      {TStatus::Error(kErrWriteTimeout), false, 9997,
       "Write timeout: the line took no bytes for 2 s",
       "Write timeout: the line took no bytes for 2 s"},
      {TStatus::Plain(EAGAIN, "Send buffer full, try again later"), false, EAGAIN, "Try again",
       "Send buffer full, try again later"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.status.Ok(), c.ok) << c.line;
    EXPECT_EQ(c.status.Code(), c.code) << c.line;
    EXPECT_EQ(c.status.Text(), c.text) << c.line;
    EXPECT_EQ(c.status.ToString(), c.line);
  }
}

TEST(Status, FromErrnoTakesTheErrorOfTheCallJustMade) {
  errno = EBUSY;
  const TStatus busy = TStatus::FromErrno("open");
  errno = 0;  // a later call changes errno: the status keeps what it was
  EXPECT_EQ(busy.Code(), 16);
  EXPECT_EQ(busy.ToString(), "open [16]: Device or resource busy");
}

TEST(Status, AValueOrTheFailureThatLeftNone) {
  const TStatusOr<std::string> value = std::string("text");
  EXPECT_TRUE(value.Ok());
  EXPECT_EQ(value.Value(), "text");
  EXPECT_EQ(value.ValueOr("fallback"), "text");
  // The value behind a failure is a default-constructed empty string, so ValueOr must choose by
  // the status.
  const TStatusOr<std::string> failed = TStatus::Error(ENOENT);
  EXPECT_FALSE(failed.Ok());
  EXPECT_EQ(failed.Status().Code(), ENOENT);
  EXPECT_EQ(failed.ValueOr("fallback"), "fallback");
}

TEST(Status, UpdateKeepsTheFirstFailure) {
  TStatus status;
  status.Update(TStatus());
  EXPECT_TRUE(status.Ok());
  // EBADF is kept; ENOTTY and the success after it find a failure in place and are dropped.
  status.Update(TStatus::Error(EBADF, "configure"));
  status.Update(TStatus::Error(ENOTTY, "modem lines"));
  status.Update(TStatus());
  EXPECT_EQ(status.ToString(), "configure [9]: Bad file number");
}

}  // namespace
}  // namespace tonebridge
