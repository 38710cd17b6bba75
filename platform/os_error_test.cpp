/*
 * Pins the exact wording of both text sources, the table and the C library, at ordinary codes and
 * at the edges of the table's range.
 */
#include "platform/os_error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace tonebridge {
namespace {

TEST(OsError, ClassicTextsAndTheOwnCodes) {
  // 124 is the last number the table covers and 125 the first beyond it; -1 tries the lower bound.
  const std::pair<int, const char*> cases[] = {
      {0, "Success"},
      {9, "Bad file number"},
      {13, "Permission denied"},
      {25, "Not a typewriter"},
      {98, "Address already in use"},
      {124, "Wrong medium type"},
      {125, "Unknown Error (125)"},
      {-1, "Unknown Error (-1)"},
      {kErrAlreadyOwned, "Instance already in use"},
      {kErrNotConnected, "Instance not yet connected"},
      {kErrWriteTimeout, "Write timeout: the line took no bytes for 2 s"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(OsErrorText(code), text) << code;
  EXPECT_EQ(OsErrorSuffix(98), " [98]: Address already in use");
}

TEST(OsError, TheCLibraryTextsWhereTheyDiffer) {
  // strerror follows the locale: these English texts hold because a program starts in the C locale
  // until it calls setlocale.
  EXPECT_EQ(LibcErrorText(EBADF), "Bad file descriptor");
  EXPECT_EQ(LibcErrorText(ENOTTY), "Inappropriate ioctl for device");
  EXPECT_EQ(LibcErrorText(ENOENT), OsErrorText(ENOENT)) << "most texts are the same";
}

}  // namespace
}  // namespace tonebridge
