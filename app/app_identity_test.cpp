/*
 * Checks how the application name is derived from an executable's path, and which images the icon
 * resource holds.
 */
#include "app/app_identity.h"

#include <gtest/gtest.h>

#include <set>

namespace tonebridge {
namespace {

TEST(AppIdentity, NameIsTheFileNameWithoutItsLastExtension) {
  // Just the last dot of the file name counts, and a leading one starts no extension: my.prog.bin
  // gives my.prog, .hidden stays whole.
  const std::pair<const char*, const char*> cases[] = {
      {"/usr/local/bin/prog", "prog"}, {"/opt/x/my.prog.bin", "my.prog"},
      {"tonebridge", "tonebridge"},    {"/home/op/.hidden", ".hidden"},
      {"/home/op.d/tool", "tool"},  // a dot in a directory is no extension
      {"/a/b/name.", "name"},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(ApplicationNameFromPath(path), name) << path;
}

TEST(AppIdentity, NameOfTheRunningExecutable) {
  // Tied to the test binary's own file name, so renaming that target breaks this.
  EXPECT_EQ(ApplicationName(), "app_tests");
}

TEST(AppIdentity, IconHoldsEverySize) {
  const QIcon icon = ApplicationIcon();
  ASSERT_FALSE(icon.isNull());
  std::set<int> sizes;
  for (const QSize& size : icon.availableSizes()) {
    EXPECT_EQ(size.width(), size.height());
    sizes.insert(size.width());
  }
  // Compared as a set: a missing or extra size fails, order and repeats do not matter.
  EXPECT_EQ(sizes, (std::set<int>{16, 32, 48, 64, 128, 256}));
  const QImage large = icon.pixmap(256).toImage();
  EXPECT_EQ(large.size(), QSize(256, 256));
  EXPECT_TRUE(large.hasAlphaChannel());
}

}  // namespace
}  // namespace tonebridge
