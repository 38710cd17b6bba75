// How platform/ makes a system call: the call's result and, when it failed, the status built
// from errno (TStatus::FromErrno, the one reader of errno, right after the call that set it).
// Nothing outside platform/ makes a system call, and nothing reads errno later.
#pragma once

#include <cerrno>

#include "platform/status.h"

namespace tonebridge {

template <typename T>
struct [[nodiscard]] TSysResult {
  T value;         // what the call gave (-1 when it failed)
  TStatus status;  // success, or the failure errno told

  bool Ok() const { return status.Ok(); }
  int Code() const { return status.Code(); }
};

// Makes `call` once (a lambda around one system call that gives -1 and sets errno on failure).
template <typename Call>
auto SysCallOnce(Call&& call) -> TSysResult<decltype(call())> {
  const auto value = call();
  if (value == -1) return {value, TStatus::FromErrno()};
  return {value, TStatus()};
}

// As SysCallOnce, making the call again while a signal interrupts it (EINTR).
template <typename Call>
auto SysCall(Call&& call) -> TSysResult<decltype(call())> {
  for (;;) {
    auto result = SysCallOnce(call);
    if (result.Code() != EINTR) return result;
  }
}

}  // namespace tonebridge
