/*
 * Turns error numbers into text, from a table indexed by the number, from the port's own codes, or
 * from the C library.
 */
#include "platform/os_error.h"

#include <cstring>
#include <iterator>

namespace tonebridge {
namespace {
#include "platform/os_error_texts.inc"
}  // namespace

std::string OsErrorText(int code) {
  // Both bounds are checked as signed ints, so -1 goes on to the unknown text instead of indexing
  // the table.
  if (code >= 0 && code < static_cast<int>(std::size(kErrorTexts))) return kErrorTexts[code];
  if (code == kErrAlreadyOwned) return "Instance already in use";
  if (code == kErrNotConnected) return "Instance not yet connected";
  if (code == kErrWriteTimeout) return "Write timeout: the line took no bytes for 2 s";
  return "Unknown Error (" + std::to_string(code) + ")";
}

std::string OsErrorSuffix(int code) {
  return " [" + std::to_string(code) + "]: " + OsErrorText(code);
}

std::string LibcErrorText(int code) {
  return std::strerror(code);
}

}  // namespace tonebridge
