/*
 * Exercises the settings store against real files in a temporary directory: reading, editing,
 * refusal, permissions and replacement. Most tests write a file, build a store from it, change it
 * and compare the exact bytes on disk, so spacing, order and spelling are part of what they fix.
 * Others use FromText to show that no file is touched before a write. The permission test gathers
 * its failures as text, because its body may run in a child process, and the batch test watches
 * the directory to count replacements.
 */
#include "platform/ini_store.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>

#include "tests/support/child_result.h"
#include "tests/support/dir_events.h"
#include "tests/support/temp_dir.h"

namespace tonebridge {
namespace {

namespace fs = std::filesystem;

using test_support::ReadFile;
using test_support::TDirectoryEvents;
using test_support::TTempDir;
using test_support::WatchDirectory;
using test_support::WriteFile;

// Permission checks mean nothing to root, so as root the body runs in a child process under
// the "nobody" account. The body returns "" when all went as expected, else what went wrong.
std::string RunUnprivileged(const std::function<std::string()>& body) {
  // Any other user is already subject to the permission checks, so no child is needed.
  if (::geteuid() != 0) return body();
  return test_support::ChildResult([&]() -> std::string {
    // The user id goes last: once it is given up, the process may no longer change its groups. All
    // of this happens in the child, since root cannot be regained after setuid and the remaining
    // tests would run as "nobody".
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
      return "cannot drop root";
    }
    return body();
  });
}

// Gives a piece of text to add to the body's result. A gtest check that failed in a forked child
// would be recorded in the child's memory only, so the findings travel back as a string.
std::string Expect(bool condition, const std::string& what) {
  return condition ? "" : what + "; ";
}

TEST(IniStore, WritesAFreshFileInTheDocumentedForm) {
  TTempDir dir;
  const std::string path = dir.File("tonebridge.cfg");
  // The path does not exist yet, which the constructor takes as an empty store.
  TIniStore store(path);
  EXPECT_FALSE(fs::exists(path)) << "opening must not create the file";
  store.WriteInteger("Main", "width", 382);
  EXPECT_EQ(ReadFile(path), "[Main]\nwidth=382\n") << "every write leaves a complete file";
  store.WriteInteger("Main", "height", 487);
  store.WriteInteger("Main", "top", 10);
  store.WriteInteger("Main", "left", -10);
  store.WriteString("Main", "speed", "32");
  store.WriteString("Main", "port", "6789");
  store.WriteString("Main", "device", "/dev/ttyUSB0");
  // Keys stand in the order of their first write, since each new one is appended to the section.
  EXPECT_EQ(ReadFile(path),
            "[Main]\nwidth=382\nheight=487\ntop=10\nleft=-10\nspeed=32\nport=6789\n"
            "device=/dev/ttyUSB0\n");
  // The store need not be read again after a write: its memory already matches the file.
  EXPECT_EQ(store.Text(), ReadFile(path));
}

// One file text, read both as a string and as a number. No case holds "DEF" or -7 itself, so
// seeing either means that the default was returned.
struct TReadCase {
  const char* file;
  const char* key;
  const char* text;  // ReadString with default "DEF"
  int32_t number;    // ReadInteger with default -7
};

// The two readers treat the same entry differently: "width=" gives the empty text, because the key
// is there, but the number falls back to -7, because empty text does not convert.
TEST(IniStore, ReadsValuesAsTheFileHoldsThem) {
  const TReadCase cases[] = {
      {"[Main]\nwidth=500\n", "width", "500", 500},
      {"[main]\nWIDTH=500\n", "width", "500", 500},                    // names match without case
      {"  [Main]  \r\n\t width \t=\t 500 \r\n", "width", "500", 500},  // stripped, CRLF
      {"[Main]\nwidth=$1F4\n", "width", "$1F4", 500},                  // strict conversion forms
      {"[Main]\nwidth= 0x1f4\n", "width", "0x1f4", 500},
      {"[Main]\nwidth=-12\n", "width", "-12", -12},
      {"[Main]\nwidth=abc\n", "width", "abc", -7},                // does not convert: default
      {"[Main]\nwidth=\n", "width", "", -7},                      // empty text is kept as text
      {"[Main]\nwidth=4294967296\n", "width", "4294967296", -7},  // beyond 32 bits
      {"[Main]\ndevice=\"/dev/ttyACM0\"\n", "device", "/dev/ttyACM0", -7},
      {"[Main]\ndevice='/dev/tty S0'\n", "device", "/dev/tty S0", -7},
      {"[Main]\ndevice=\"/dev/ttyACM0'\n", "device", "\"/dev/ttyACM0'", -7},  // quotes differ
      {"[Main]\ndevice=\"\n", "device", "\"", -7},  // one quote is not a pair
      {"[Main]\ndevice=\"\"\n", "device", "", -7},
      {"[Main]\nport=\"12\"\n", "port", "12", 12},
      {"[Main]\ndevice=a=b\n", "device", "a=b", -7},  // split at the first "="
      {"width=1\n[Main]\n", "width", "DEF", -7},      // before any section: unread
      {"[Other]\nwidth=1\n[Main]\n", "width", "DEF", -7},
      {"[Main]\n;width=1\n", "width", "DEF", -7},         // a comment
      {"[Main]\nwidth\n", "width", "DEF", -7},            // no "=": not this key
      {"[Main]\nwidth=1\nwidth=2\n", "width", "1", 1},    // first match wins
      {"[Main]\n[MAIN]\nwidth=2\n", "width", "DEF", -7},  // only the first section
      {"[ Main ]\nwidth=2\n", "width", "DEF", -7},        // the name is not re-stripped
      {"", "width", "DEF", -7},
  };
  TTempDir dir;
  const std::string path = dir.File("t.cfg");
  for (const TReadCase& c : cases) {
    // The file is written anew and a new store made for each case, since a store reads its file
    // only when constructed.
    WriteFile(path, c.file);
    const TIniStore store(path);
    EXPECT_EQ(store.ReadString("Main", c.key, "DEF"), c.text) << c.file;
    EXPECT_EQ(store.ReadInteger("Main", c.key, -7), c.number) << c.file;
  }
}

TEST(IniStore, KeepsOtherSectionsCommentsAndSpellingWhereTheyStood) {
  TTempDir dir;
  const std::string path = dir.File("t.cfg");
  // The input is untidy on purpose: two blank lines in a row, none after the first line, a section
  // in lower case, a quoted value, a line without "=" and no final line break.
  WriteFile(path,
            "# written by hand\n[Radio]\nrig=IC-7300\n\n\n[main]\n; my keyer\nWIDTH=500\n"
            "device=\"/dev/ttyACM0\"\nodd line\n[Last]\nx=1");
  TIniStore store(path);
  store.WriteInteger("Main", "width", 600);
  store.WriteString("Main", "device", "/dev/ttyUSB1");
  store.WriteString("Main", "port", "6790");
  store.WriteString("Extra", "a", "b");
  // The double blank line shrinks to one, and one appears after the preamble. WIDTH keeps its
  // spelling although it was written as "width", the new device value replaces the old one with
  // its quotes, port goes to the end of [main] behind the odd line, and [Extra] follows the last
  // section.
  EXPECT_EQ(ReadFile(path),
            "# written by hand\n\n[Radio]\nrig=IC-7300\n\n[main]\n; my keyer\nWIDTH=600\n"
            "device=/dev/ttyUSB1\nodd line\nport=6790\n\n[Last]\nx=1\n\n[Extra]\na=b\n");
  // What was written reads back the same through a new store.
  const TIniStore again(path);
  EXPECT_EQ(again.ReadInteger("MAIN", "Width", 0), 600);
  EXPECT_EQ(again.ReadString("Main", "device", ""), "/dev/ttyUSB1");
  EXPECT_EQ(again.ReadString("Radio", "rig", ""), "IC-7300");
}

// The key stands twice, as port=6789 and PORT=1. If only the first were removed, the second would
// become the first match and the key would read as 1 instead of missing.
TEST(IniStore, EmptyValueRemovesTheKey) {
  TTempDir dir;
  const std::string path = dir.File("t.cfg");
  WriteFile(path, "[Main]\nport=6789\nspeed=30\nPORT=1\n");
  TIniStore store(path);
  store.WriteString("Main", "port", "");
  EXPECT_EQ(ReadFile(path), "[Main]\nspeed=30\n");
  EXPECT_EQ(TIniStore(path).ReadString("Main", "port", "6789"), "6789");
  // Removing what is not there creates no section, and the file is still rewritten whole.
  store.WriteString("Gone", "key", "");
  EXPECT_EQ(ReadFile(path), "[Main]\nspeed=30\n");
}

TEST(IniStore, ValuesCannotAddLines) {
  TTempDir dir;
  const std::string path = dir.File("t.cfg");
  TIniStore store(path);
  // Written as it stands, this value would come back as a section [Evil] with a key port. With
  // both line breaks turned into blanks it stays one value of device.
  store.WriteString("Main", "device", "/dev/x\n[Evil]\nport=1");
  EXPECT_EQ(ReadFile(path), "[Main]\ndevice=/dev/x [Evil] port=1\n");
}

TEST(IniStore, MissingDirectoryReadsEmptyAndIsNeverCreated) {
  TTempDir dir;
  const std::string path = dir.File("missing/t.cfg");
  TIniStore store(path);
  // A missing directory is no error for reading, so the default comes back; the trouble shows only
  // on the write.
  EXPECT_EQ(store.ReadInteger("Main", "top", 10), 10);
  try {
    store.WriteString("Main", "port", "6789");
    FAIL() << "no error raised";
  } catch (const EFCreateError& e) {
    EXPECT_EQ(std::string(e.what()), "Unable to create file \"" + path + "\"");
    // The temporary file goes into the directory of the settings file, so its creation is the
    // first step to fail, with ENOENT (2). The cause is kept apart from the message checked above.
    EXPECT_EQ(e.Cause().ToString(), "creating the temporary file [2]: No such file or directory");
  }
  EXPECT_FALSE(fs::exists(dir.File("missing")));
  EXPECT_EQ(store.Text(), "") << "a failed write leaves the store as it was";
}

// What is no regular file, or too large for a settings file, is refused before anything is
// read from it: /dev/zero would fill the memory, a FIFO without a writer would block for ever.
TEST(IniStore, WhatIsNoRegularFileOrTooLargeIsRefusedUnread) {
  TTempDir dir;
  const std::string directory = dir.File("directory.cfg");
  fs::create_directory(directory);
  const std::string fifo = dir.File("fifo.cfg");
  // Asserted, because the FIFO case below means nothing without the FIFO.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string large = dir.File("large.cfg");
  // "[Main]\n" takes 7 bytes, so the file has exactly 2 * 1024 * 1024 = 2097152 bytes, the number
  // expected in the message.
  WriteFile(large, "[Main]\n" + std::string(2 * 1024 * 1024 - 7, ';'));
  const std::pair<std::string, std::string> cases[] = {
      {directory, "not a regular file (a directory)"},
      {fifo, "not a regular file (a FIFO)"},
      {"/dev/zero", "not a regular file (a character device)"},
      {large, "larger than 1 MiB (2097152 bytes)"},
  };
  for (const auto& [path, reason] : cases) {
    try {
      TIniStore store(path);
      // Does not leave the test as FAIL would, so the remaining cases still run.
      ADD_FAILURE() << path << ": no error raised";
    } catch (const EFOpenError& e) {
      EXPECT_EQ(std::string(e.what()), "Unable to open file \"" + path + "\": " + reason);
    }
  }

  // Up to 1 MiB is a settings file like any other.
  const std::string largest = dir.File("largest.cfg");
  const std::string head = "[Main]\nport=6790\n";
  // The head is 17 bytes long and 1048559 semicolons follow, 1048576 bytes in all: the largest
  // size that is not refused. The filler is one long comment line, so port is still found.
  WriteFile(largest, head + std::string(kMaxSettingsFileSize - head.size(), ';'));
  EXPECT_EQ(TIniStore(largest).ReadString("Main", "port", ""), "6790");
}

TEST(IniStore, PermissionsAreRespected) {
  const std::string failures = RunUnprivileged([] {
    std::string out;
    // Made inside the body so that it belongs to the account under test; a directory made before
    // the switch would be root's.
    TTempDir dir;
    // A file that cannot be read.
    const std::string secret = dir.File("secret.cfg");
    // With mode 0200 the owner may write but not read. The status can still be looked up, so the
    // refusal comes from open, and the message carries no reason after the path.
    WriteFile(secret, "[Main]\nwidth=1\n");
    ::chmod(secret.c_str(), 0200);
    try {
      TIniStore store(secret);
      out += "unreadable file opened; ";
    } catch (const EFOpenError& e) {
      out += Expect(e.what() == "Unable to open file \"" + secret + "\"", e.what());
    }
    // A read-only file in a writable directory is refused and left alone.
    const std::string read_only = dir.File("ro.cfg");
    WriteFile(read_only, "[Main]\nwidth=1\n");
    ::chmod(read_only.c_str(), 0444);
    try {
      TIniStore(read_only).WriteInteger("Main", "width", 2);
      out += "read-only file replaced; ";
    } catch (const EFCreateError& e) {
      out += Expect(e.what() == "Unable to create file \"" + read_only + "\"", e.what());
      // A rename needs write permission on the directory only, and this one grants it. That the
      // file is still refused shows that its own permission is checked before it is replaced.
      out += Expect(e.Cause().ToString() == "write permission on the file [13]: Permission denied",
                    e.Cause().ToString());
    }
    out += Expect(ReadFile(read_only) == "[Main]\nwidth=1\n", "read-only file changed");
    // A directory without write permission.
    const fs::path locked = dir.Path() / "locked";
    fs::create_directory(locked);
    const std::string inside = (locked / "t.cfg").string();
    // Here it is the other way round: the file itself is writable, but mode 0555 on the directory
    // allows no new entry in it, so the temporary file cannot be made.
    WriteFile(inside, "[Main]\nwidth=1\n");
    ::chmod(locked.c_str(), 0555);
    try {
      TIniStore(inside).WriteInteger("Main", "width", 2);
      out += "file in a locked directory replaced; ";
    } catch (const EFCreateError& e) {
      out += Expect(e.what() == "Unable to create file \"" + inside + "\"", e.what());
      out += Expect(e.Cause().ToString() == "creating the temporary file [13]: Permission denied",
                    e.Cause().ToString());
    }
    // Reading works in the locked directory. Its write permission is given back afterwards, as
    // without it the file inside could not be deleted.
    out += Expect(ReadFile(inside) == "[Main]\nwidth=1\n", "file in locked directory changed");
    ::chmod(locked.c_str(), 0755);
    return out;
  });
  // Empty when all went well; otherwise it lists all the findings, as the body goes on after a
  // failed expectation.
  EXPECT_EQ(failures, "");
}

TEST(IniStore, ReplacesTheFileWholeKeepingItsPermissions) {
  TTempDir dir;
  const std::string path = dir.File("t.cfg");
  WriteFile(path, "[Main]\nwidth=1\n");
  ::chmod(path.c_str(), 0640);
  // A second name for the old file: an in-place rewrite would change what it shows.
  const std::string old_view = dir.File("old-view");
  // Both names lead to the same file until the write. A rename then gives `path` a new file, while
  // old-view still leads to the old one with width=1.
  fs::create_hard_link(path, old_view);

  TIniStore store(path);
  store.WriteInteger("Main", "width", 2);

  EXPECT_EQ(ReadFile(path), "[Main]\nwidth=2\n");
  EXPECT_EQ(ReadFile(old_view), "[Main]\nwidth=1\n");
  // These three bits are the 0640 set above; the new file must take them over from the old one
  // rather than get those of a freshly created file.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.Path())) ++entries;
  // The two are t.cfg and old-view.
  EXPECT_EQ(entries, 2) << "no temporary file is left behind";
}

TEST(IniStore, SymbolicLinkStaysALink) {
  TTempDir dir;
  const std::string real = dir.File("kept-elsewhere.cfg");
  const std::string link = dir.File("t.cfg");
  WriteFile(real, "[Main]\nwidth=1\n");
  fs::create_symlink(real, link);
  // A rename onto the link's own name would put a regular file in its place and leave the real
  // file at width=1. The replacement must therefore happen where the link leads.
  TIniStore(link).WriteInteger("Main", "width", 2);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(ReadFile(real), "[Main]\nwidth=2\n");
}

TEST(IniStore, BatchLeavesTheTextOfItsWritesOneByOneInOneReplacement) {
  const std::string start = "; mine\n[main]\nWIDTH=500\nport=1\nodd line\n[Radio]\nrig=x\n";
  struct TWrite {
    const char* section;
    const char* key;
    const char* value;
  };
  // Together these cover replacing, adding, removing and creating a section. device is written
  // twice: the second write, spelled "Device", finds the first one's entry, so /dev/y stands under
  // the name "device". Removing b from [Gone] leaves no section behind.
  const TWrite writes[] = {
      {"Main", "width", "600"},    {"Main", "device", "/dev/x"}, {"Main", "port", ""},
      {"New", "a", "line\nbreak"}, {"MAIN", "Device", "/dev/y"}, {"Gone", "b", ""},
      {"radio", "rig", "IC-7300"},
  };
  TTempDir dir;
  const std::string one_by_one = dir.File("one.cfg");
  const std::string batched = dir.File("batch.cfg");
  WriteFile(one_by_one, start);
  WriteFile(batched, start);
  TIniStore single(one_by_one);
  TIniBatch batch;
  for (const TWrite& w : writes) {
    single.WriteString(w.section, w.key, w.value);
    batch.WriteString(w.section, w.key, w.value);
  }
  TIniStore store(batched);
  // Only the batch write is watched; the seven single writes to one.cfg are already done.
  const TDirectoryEvents seen = WatchDirectory(dir.Path().string(), [&] { store.Write(batch); });
  EXPECT_EQ(ReadFile(batched), ReadFile(one_by_one));
  EXPECT_EQ(ReadFile(batched),
            "; mine\n\n[main]\nWIDTH=600\nodd line\ndevice=/dev/y\n\n[Radio]\nrig=IC-7300\n\n"
            "[New]\na=line break\n");
  EXPECT_EQ(store.Text(), ReadFile(batched));
  // The whole map is compared: one rename in the directory, onto batch.cfg. Had the batch been
  // written value by value, the count would be higher.
  EXPECT_EQ(seen.moved_to, (std::map<std::string, int>{{"batch.cfg", 1}}));
  EXPECT_EQ(seen.closed_after_write.count("batch.cfg"), 0u) << "never written in place";
}

TEST(IniStore, TextStoreAndAppliedBatchTouchNoFile) {
  TTempDir dir;
  const std::string path = dir.File("t.cfg");
  const TIniStore store = TIniStore::FromText(path, "[Main]\nwidth=1\n; note\n");
  EXPECT_EQ(store.FileName(), path);
  EXPECT_EQ(store.ReadInteger("main", "WIDTH", 0), 1);
  TIniBatch batch;
  batch.WriteInteger("Main", "width", -2);
  batch.WriteString("Main", "speed", "25");
  const TIniStore next = store.Applied(batch);
  // width changes in place, ahead of the comment, while speed is new and goes after it.
  EXPECT_EQ(next.Text(), "[Main]\nwidth=-2\n; note\nspeed=25\n");
  EXPECT_EQ(store.Text(), "[Main]\nwidth=1\n; note\n") << "the store applied to stays as it was";
  // Neither FromText nor Applied writes, so the path is still only a name.
  EXPECT_FALSE(fs::exists(path));
}

TEST(IniStore, FailedBatchLeavesStoreAndFileAsTheyWere) {
  TTempDir dir;
  const std::string path = dir.File("missing/t.cfg");
  // The store starts with content although its directory does not exist, so a partly applied batch
  // would show in its text.
  TIniStore store = TIniStore::FromText(path, "[Main]\nwidth=1\n");
  TIniBatch batch;
  batch.WriteInteger("Main", "width", 2);
  batch.WriteString("Main", "port", "6789");
  try {
    store.Write(batch);
    FAIL() << "no error raised";
  } catch (const EFCreateError& e) {
    EXPECT_EQ(std::string(e.what()), "Unable to create file \"" + path + "\"");
  }
  // Had the store been changed before the file was replaced, width=2 and port=6789 would stand
  // here.
  EXPECT_EQ(store.Text(), "[Main]\nwidth=1\n");
  EXPECT_FALSE(fs::exists(dir.File("missing")));
}

}  // namespace
}  // namespace tonebridge
