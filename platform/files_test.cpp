/*
 * Runs the file calls against a real temporary folder and checks both their results and the errno
 * codes of their failures. The steps within a test build on each other: a file is made, written
 * over, read and removed in turn, so their order matters.
 */
#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "tests/support/temp_dir.h"

namespace tonebridge {
namespace {

using test_support::TTempDir;
using K = TFileInfo::TKind;

TEST(FilesTest, InfoTellsKindOwnerAndPermissionsAndLinksApart) {
  TTempDir dir;
  const std::string file = dir.File("file");
  test_support::WriteFile(file, "x");
  // Set outright, so that the umask cannot change the permissions checked below.
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  const std::string link = dir.File("link");
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
  struct Case {
    std::string path;
    bool follow;
    K kind;
  };
  // The link is asked about twice: followed it is a regular file, by itself a link.
  const Case cases[] = {{file, true, K::kRegular},
                        {dir.Path().string(), true, K::kDirectory},
                        {link, true, K::kRegular},
                        {link, false, K::kLink},
                        {"/dev/null", true, K::kCharDevice}};
  for (const Case& c : cases) {
    const TStatusOr<TFileInfo> info = c.follow ? FileInfo(c.path) : LinkInfo(c.path);
    ASSERT_TRUE(info.Ok()) << c.path;
    EXPECT_EQ(info.Value().kind, c.kind) << c.path << (c.follow ? "" : " (the link)");
  }
  const TFileInfo info = FileInfo(file).Value();
  EXPECT_EQ(info.owner, ::geteuid());
  EXPECT_EQ(info.permissions, 0640u);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(info.inode, st.st_ino);
  EXPECT_EQ(FileInfo(dir.File("missing")).Status().Code(), ENOENT);
}

TEST(FilesTest, DirectoriesAndSmallFilesAreMadeReadAndRemoved) {
  TTempDir dir;
  const std::string folder = dir.File("folder");
  EXPECT_TRUE(MakeDirectory(folder, 0700).Ok());
  EXPECT_EQ(MakeDirectory(folder, 0700).Code(), EEXIST);
  EXPECT_EQ(FileInfo(folder).Value().permissions, 0700u);

  const std::string file = folder + "/mark";
  EXPECT_TRUE(WriteFileNoFollow(file, "1234\n", 0600).Ok());
  EXPECT_EQ(FileInfo(file).Value().permissions, 0600u);
  EXPECT_EQ(ReadSmallFile(file).ValueOr("none"), "1234\n");
  // Shorter than the text before it on purpose: without emptying the file first, "5\n34\n" would
  // be read back.
  EXPECT_TRUE(WriteFileNoFollow(file, "5\n", 0600).Ok());
  EXPECT_EQ(ReadSmallFile(file).ValueOr("none"), "5\n") << "written over, not added to";
  EXPECT_EQ(ReadSmallFile(file, 1).ValueOr("none"), "5");

  const std::string link = folder + "/link";
  // The link's target does not exist, so a write that followed the link would create it; the check
  // after the write looks for just that.
  ASSERT_EQ(::symlink(dir.File("target").c_str(), link.c_str()), 0);
  EXPECT_EQ(WriteFileNoFollow(link, "x", 0600).Code(), ELOOP);
  EXPECT_FALSE(FileInfo(dir.File("target")).Ok()) << "the link is not followed";
  EXPECT_EQ(ReadLink(link).ValueOr(""), dir.File("target"));
  // EINVAL is readlink's answer for something that exists but is not a link.
  EXPECT_EQ(ReadLink(file).Status().Code(), EINVAL);

  EXPECT_TRUE(RemoveFile(file).Ok());
  EXPECT_EQ(RemoveFile(file).Code(), ENOENT);
  EXPECT_EQ(ReadSmallFile(file).Status().Code(), ENOENT);
}

TEST(FilesTest, ReadableNowAsksWithoutWaiting) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  // The write end is still open here; once closed, the empty pipe would count as hung up and give
  // true.
  EXPECT_FALSE(ReadableNow(ends[0]));
  ASSERT_EQ(::write(ends[1], "x", 1), 1);
  EXPECT_TRUE(ReadableNow(ends[0]));
  ::close(ends[0]);
  ::close(ends[1]);
  EXPECT_FALSE(ReadableNow(-1));
}

}  // namespace
}  // namespace tonebridge
