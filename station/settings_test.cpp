/*
 * Checks how settings travel between an INI file and the program: where the file is looked for,
 * what a load falls back to when a value is absent or unusable, and which bytes a save leaves on
 * disk. The SettingsFile fixture gives a path in a temporary directory but no file there, so a
 * test that needs one writes it first. Saves are compared as exact text, so key order, comments
 * and foreign sections count as behaviour.
 */
#include "station/settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <optional>

#include "platform/ini_store.h"
#include "tests/support/dir_events.h"
#include "tests/support/temp_dir.h"

namespace tonebridge {
namespace {

using test_support::ReadFile;
using test_support::TTempDir;
using test_support::WriteFile;

// Both values are passed in as arguments, so no case touches the environment. The result ends in
// exactly one slash whether or not the input had one.
TEST(SettingsPath, FollowsXdgConfigHomeThenHome) {
  struct Case {
    const char* xdg;
    const char* home;
    const char* directory;
  };
  const Case cases[] = {
      {nullptr, "/home/op", "/home/op/.config/"},
      {nullptr, "/home/op/", "/home/op/.config/"},
      {"/tmp/cfg", "/home/op", "/tmp/cfg/"},
      {"/tmp/cfg/", "/home/op", "/tmp/cfg/"},
      {"", "/home/op", "/home/op/.config/"},  // set but empty counts as unset
      {nullptr, "", ".config/"},
      {nullptr, nullptr, ".config/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ConfigDirectory(c.xdg, c.home), c.directory)
        << (c.xdg ? c.xdg : "(unset)") << " " << (c.home ? c.home : "(unset)");
  }
}

TEST(SettingsPath, ReadsTheEnvironmentAtEachCall) {
  const char* xdg = getenv("XDG_CONFIG_HOME");
  const char* home = getenv("HOME");
  // Copies the text, since the pointer getenv returned may no longer be valid once setenv or
  // unsetenv has run.
  const std::optional<std::string> saved_xdg = xdg ? std::optional<std::string>(xdg) : std::nullopt;
  const std::optional<std::string> saved_home =
      home ? std::optional<std::string>(home) : std::nullopt;
  setenv("XDG_CONFIG_HOME", "/tmp/cfg", 1);
  // EXPECT and not ASSERT: a failed check must still run on to the lines that put the environment
  // back.
  EXPECT_EQ(SettingsPath("prog"), "/tmp/cfg/prog.cfg");
  unsetenv("XDG_CONFIG_HOME");
  setenv("HOME", "/home/op", 1);
  EXPECT_EQ(SettingsPath("prog"), "/home/op/.config/prog.cfg");
  EXPECT_EQ(DefaultSettingsPath(), "/home/op/.config/station_tests.cfg");
  if (saved_xdg) setenv("XDG_CONFIG_HOME", saved_xdg->c_str(), 1);
  if (saved_home) setenv("HOME", saved_home->c_str(), 1);
}

class SettingsFile : public testing::Test {
 protected:
  TTempDir dir_;
  // Must stay below dir_: members are initialised in the order they are declared, and this one
  // calls dir_.File.
  std::string path_ = dir_.File("tonebridge.cfg");
};

// Width and height fall back to what the caller passes, here 382 and 487; the other five defaults
// come from the load itself.
TEST_F(SettingsFile, FirstStartTakesTheDefaultsAndCreatesNothing) {
  const TWindowSettings s = LoadSettings(path_, 382, 487);
  EXPECT_EQ(s.width, 382);
  EXPECT_EQ(s.height, 487);
  EXPECT_EQ(s.top, 10);
  EXPECT_EQ(s.left, 10);
  EXPECT_EQ(s.speed, "32");
  EXPECT_EQ(s.port, "6789");
  EXPECT_EQ(s.device, "/dev/ttyUSB0");
  EXPECT_FALSE(std::filesystem::exists(path_));
}

// $1F4 is hexadecimal: 256 + 240 + 4 = 500. A number that is empty or does not parse gives the
// default, while a text that is present but empty stays empty. "[Main" without its bracket opens
// no section and "width 7" has no equals sign, so that case loads only defaults.
TEST_F(SettingsFile, LoadsWhatTheFileHolds) {
  struct Case {
    const char* file;
    int32_t width;
    const char* speed;
    const char* device;
  };
  const Case cases[] = {
      {"[main]\nWIDTH=500\n", 500, "32", "/dev/ttyUSB0"},
      {"[Main]\nwidth=$1F4\n", 500, "32", "/dev/ttyUSB0"},
      {"[Main]\nwidth=abc\n", 382, "32", "/dev/ttyUSB0"},
      {"[Main]\nwidth=\n", 382, "32", "/dev/ttyUSB0"},
      {"[Main]\ndevice=\"/dev/ttyACM0\"\n", 382, "32", "/dev/ttyACM0"},
      {"[Main]\nspeed=\n", 382, "", "/dev/ttyUSB0"},  // present but empty: no default
      {"[Main]\ndevice= /dev/ttyS1\n", 382, "32", "/dev/ttyS1"},
      {"[Other]\nwidth=1\nspeed=5\n", 382, "32", "/dev/ttyUSB0"},
      {"garbage\n=\n[Main\nwidth 7\n", 382, "32", "/dev/ttyUSB0"},
  };
  for (const Case& c : cases) {
    WriteFile(path_, c.file);
    const TWindowSettings s = LoadSettings(path_, 382, 487);
    EXPECT_EQ(s.width, c.width) << c.file;
    EXPECT_EQ(s.height, 487) << c.file;
    EXPECT_EQ(s.speed, c.speed) << c.file;
    EXPECT_EQ(s.device, c.device) << c.file;
  }
}

// Each value differs from the default that a load would give, so a field lost on the way shows up;
// left is negative to cover the sign.
TWindowSettings Sample() {
  return TWindowSettings{400, 500, 30, -20, "25", "6790", "/dev/ttyACM0"};
}

TEST_F(SettingsFile, SavesTheSevenKeysInOrder) {
  SaveSettings(path_, TWindowSettings{382, 487, 10, 10, "32", "6789", "/dev/ttyUSB0"});
  EXPECT_EQ(ReadFile(path_),
            "[Main]\nwidth=382\nheight=487\ntop=10\nleft=10\nspeed=32\nport=6789\n"
            "device=/dev/ttyUSB0\n");
}

// Keys already in [Main] are rewritten where they stand, here width and device, whose quotes go;
// the five missing ones are added after them in the usual order.
TEST_F(SettingsFile, RoundTripKeepsOtherSectionsAndComments) {
  WriteFile(path_,
            "[Radio]\nrig=IC-7300\n\n[Main]\n; keyer on the desk\nwidth=382\ndevice=\"/dev/x\"\n");
  SaveSettings(path_, Sample());
  EXPECT_EQ(ReadFile(path_),
            "[Radio]\nrig=IC-7300\n\n[Main]\n; keyer on the desk\nwidth=400\ndevice=/dev/ttyACM0\n"
            "height=500\ntop=30\nleft=-20\nspeed=25\nport=6790\n");
  // With 1 and 1 as the fall-back sizes, 400 and 500 can only have come from the file.
  const TWindowSettings back = LoadSettings(path_, 1, 1);
  EXPECT_EQ(back.width, 400);
  EXPECT_EQ(back.height, 500);
  EXPECT_EQ(back.top, 30);
  EXPECT_EQ(back.left, -20);
  EXPECT_EQ(back.speed, "25");
  EXPECT_EQ(back.port, "6790");
  EXPECT_EQ(back.device, "/dev/ttyACM0");
}

// The key has to go altogether: left as "port=" it would load as an empty text and the default
// 6789 would not return.
TEST_F(SettingsFile, EmptyFieldRemovesItsKeySoTheDefaultReturns) {
  SaveSettings(path_, Sample());
  TWindowSettings cleared = Sample();
  cleared.port = "";
  SaveSettings(path_, cleared);
  EXPECT_EQ(ReadFile(path_).find("port"), std::string::npos);
  EXPECT_EQ(LoadSettings(path_, 1, 1).port, "6789");
}

TEST_F(SettingsFile, DeviceWithALeadingBlankIsSavedWithItAndLoadedWithout) {
  TWindowSettings s = Sample();
  s.device = " /dev/ttyUSB1";
  SaveSettings(path_, s);
  EXPECT_NE(ReadFile(path_).find("device= /dev/ttyUSB1\n"), std::string::npos);
  EXPECT_EQ(LoadSettings(path_, 1, 1).device, "/dev/ttyUSB1");
}

// A missing file means defaults, but a path that exists and cannot be read must raise, or the
// failure would pass for a first start.
TEST_F(SettingsFile, UnreadableFileRaisesTheOpenError) {
  std::filesystem::create_directory(path_);  // exists, and cannot be read as a file
  try {
    LoadSettings(path_, 382, 487);
    FAIL() << "no error raised";
  } catch (const EFOpenError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Unable to open file \"" + path_ + "\": not a regular file (a directory)");
  }
}

TEST_F(SettingsFile, MissingDirectoryRaisesTheCreateErrorAndIsNotCreated) {
  const std::string path = dir_.File("no-such-dir/tonebridge.cfg");
  try {
    SaveSettings(path, Sample());
    FAIL() << "no error raised";
  } catch (const EFCreateError& e) {
    EXPECT_EQ(std::string(e.what()), "Unable to create file \"" + path + "\"");
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.File("no-such-dir")));
}

// The save writes under another name and renames the result over the target, so a reader finds the
// old file or the new one, not half of one. One move for seven values shows that the keys are not
// saved one at a time.
TEST_F(SettingsFile, SaveReplacesTheFileOnceWithAllSevenValues) {
  WriteFile(path_, "[Radio]\nrig=IC-7300\n\n[Main]\nwidth=1\n");
  const test_support::TDirectoryEvents seen =
      test_support::WatchDirectory(dir_.Path().string(), [&] { SaveSettings(path_, Sample()); });
  EXPECT_EQ(seen.moved_to, (std::map<std::string, int>{{"tonebridge.cfg", 1}}));
  EXPECT_EQ(seen.closed_after_write.count("tonebridge.cfg"), 0u) << "never written in place";
  EXPECT_EQ(ReadFile(path_),
            "[Radio]\nrig=IC-7300\n\n[Main]\nwidth=400\nheight=500\ntop=30\nleft=-20\nspeed=25\n"
            "port=6790\ndevice=/dev/ttyACM0\n");
}

TEST(ReadSettings, TakesTheValuesOfAStoreReadFromText) {
  const TIniStore store = TIniStore::FromText(
      "/nonexistent/t.cfg", "[MAIN]\nTop=-5\nleft=x\nspeed='25'\nport=\ndevice=/dev/ttyS0\n");
  const TWindowSettings s = ReadSettings(store, 382, 487);
  EXPECT_EQ(s.width, 382);
  EXPECT_EQ(s.height, 487);
  EXPECT_EQ(s.top, -5);
  EXPECT_EQ(s.left, 10);
  EXPECT_EQ(s.speed, "25");
  EXPECT_EQ(s.port, "");
  EXPECT_EQ(s.device, "/dev/ttyS0");
}

TEST(ReadServerSettings, ListenAndAllowFromTheServerSectionOrTheirDefaults) {
  const TServerSettings none = ReadServerSettings(TIniStore::FromText("/nonexistent/t.cfg", ""));
  EXPECT_EQ(none.listen, "0.0.0.0");
  EXPECT_EQ(none.allow, "");
  // The listen under [Main] must not be picked up. Blanks around the equals sign go, those inside
  // the list stay.
  const TServerSettings set = ReadServerSettings(TIniStore::FromText(
      "/nonexistent/t.cfg",
      "[Main]\nlisten=10.0.0.1\n\n[Server]\nlisten = 127.0.0.1\nallow = 127.0.0.1, 10.0.0.0/8\n"));
  EXPECT_EQ(set.listen, "127.0.0.1");
  EXPECT_EQ(set.allow, "127.0.0.1, 10.0.0.0/8");
}

// The section's comment and value survive, but the line comes back without the blanks around its
// equals sign; [Main] is added at the end after an empty line.
TEST_F(SettingsFile, TheWindowsSaveLeavesTheServerSectionAsTheUserWroteIt) {
  WriteFile(path_, "[Server]\n; the logger's machine only\nallow = 192.168.1.20\n");
  SaveSettings(path_, TWindowSettings{382, 487, 10, 10, "32", "6789", "/dev/ttyUSB0"});
  EXPECT_EQ(ReadFile(path_),
            "[Server]\n; the logger's machine only\nallow=192.168.1.20\n\n[Main]\nwidth=382\n"
            "height=487\ntop=10\nleft=10\nspeed=32\nport=6789\ndevice=/dev/ttyUSB0\n");
}

// Key names match without regard to case, the first sidetone_hz wins over the second, an empty
// weight is kept as empty and the unknown key is dropped.
TEST(KeyerSettingsFile, TakesTheTextsOfTheKeyerSectionOnly) {
  const TIniStore store = TIniStore::FromText(
      "/nonexistent/t.cfg",
      "[Main]\nweight=20\n\n[keyer]\n; the left hand\nMODE = iambic-a\nswap_paddles='yes'\n"
      "weight=\nunknown=1\nsidetone_hz=700\nsidetone_hz=900\n");
  EXPECT_EQ(
      ReadKeyerSettingTexts(store),
      (TKeyerSettingTexts{
          {"mode", "iambic-a"}, {"swap_paddles", "yes"}, {"weight", ""}, {"sidetone_hz", "700"}}));
}

TEST_F(SettingsFile, KeyerSettingsAreReadAfreshAtEachLoad) {
  EXPECT_EQ(LoadKeyerSettings(path_), TKeyerSettings{}) << "no file: nothing to send";
  WriteFile(path_, "[Main]\nspeed=20\n");
  EXPECT_EQ(LoadKeyerSettings(path_), TKeyerSettings{}) << "no section: nothing to send";
  WriteFile(path_, "[Main]\nspeed=20\n[Keyer]\nweight=60\nfarnsworth=soon\n");
  // One bad value does not hold back the good ones: weight=60 becomes the command 0x03, 60, and
  // farnsworth=soon only a log line.
  const TKeyerSettings settings = LoadKeyerSettings(path_);
  EXPECT_EQ(settings.commands, (std::vector<TWinKeyerCommand>{{0x03, 60}}));
  EXPECT_EQ(settings.log_lines,
            (std::vector<std::string>{
                "Keyer setting \"farnsworth = soon\" not used: farnsworth takes off or 10 to 99"}));
}

// Unlike LoadSettings, which raises here, this load turns the error into a log line and returns
// normally.
TEST_F(SettingsFile, UnreadableFileGivesAKeyerSettingsLogLineAndNothingToSend) {
  std::filesystem::create_directory(path_);  // exists, and cannot be read as a file
  const TKeyerSettings settings = LoadKeyerSettings(path_);
  EXPECT_TRUE(settings.commands.empty());
  const std::string line = "Keyer settings not read: Unable to open file \"" + path_ +
                           "\": not a regular file (a directory)";
  EXPECT_EQ(settings.log_lines, (std::vector<std::string>{line}));
}

TEST_F(SettingsFile, TheWindowsSaveKeepsTheKeyerSection) {
  const std::string keyer = "[Keyer]\n; left hand\nmode=iambic-a\nswap_paddles=yes\n";
  WriteFile(path_, keyer + "\n[Main]\nwidth=1\n");
  SaveSettings(path_, Sample());
  // Only the leading bytes are compared, because the save has changed [Main] behind them.
  EXPECT_EQ(ReadFile(path_).substr(0, keyer.size()), keyer);
  EXPECT_EQ(LoadKeyerSettings(path_).commands, (std::vector<TWinKeyerCommand>{{0x0E, 0x18}}));
}

}  // namespace
}  // namespace tonebridge
