// The error dialog: its texts, OK carrying on, Cancel ending the program at once.
#include "app/error_dialog.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "app/app_identity.h"
#include "server/command_server.h"
#include "tests/app/window_fixture.h"

namespace tonebridge {
namespace {

const std::string kTail =
    "\n\nPress OK to ignore and risk data corruption.\nPress Cancel to kill the program.";

TEST(ErrorDialogText, AppendsAFullStopOnlyWhenMissing) {
  EXPECT_EQ(ErrorDialogText("\"abc\" is an invalid integer"),
            "\"abc\" is an invalid integer." + kTail);
  EXPECT_EQ(ErrorDialogText("Already a sentence."), "Already a sentence." + kTail);
  EXPECT_EQ(ErrorDialogText(""), "." + kTail);
}

TEST_F(WindowTest, OkCarriesOnFromWhereTheHandlerStopped) {
  TfrmMain& w = Show();
  w.edtPort->setText("abc");
  TDialogAnswerer answer(QMessageBox::Ok);
  w.btnServer->click();
  ASSERT_TRUE(answer.Seen());
  EXPECT_EQ(answer.Title(), ApplicationName());
  EXPECT_EQ(answer.Icon(), QMessageBox::Critical);
  EXPECT_EQ(answer.Buttons(), QMessageBox::Ok | QMessageBox::Cancel);
  EXPECT_EQ(answer.Text(), "\"abc\" is an invalid integer." + kTail);
  // The handler stopped before binding anything.
  EXPECT_FALSE(w.ServerRunning);
  EXPECT_FALSE(w.udp->Running());
  EXPECT_EQ(w.btnServer->text(), "Start server");
  EXPECT_EQ(w.lblInfo->text(), "Server is stopped");
  // And the window goes on working.
  w.edtPort->setText("0");
  w.btnServer->click();
  EXPECT_TRUE(w.ServerRunning);
  EXPECT_EQ(w.btnServer->text(), "Quit");
}

// A settings path that is no regular file, or too large, is refused before it is read: the
// dialog says why, and the window goes on with what its layout holds, as for a file it may not
// read.
TEST_F(WindowTest, SettingsPathThatIsNoFileIsRefusedAndTheWindowGoesOn) {
  const std::string fifo = dir_.File("fifo.cfg");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string large = dir_.File("large.cfg");
  test_support::WriteFile(large, "[Main]\nport=7000\n" + std::string(2 * 1024 * 1024, ';'));
  const std::pair<std::string, std::string> cases[] = {
      {"/dev/zero", "not a regular file (a character device)"},
      {fifo, "not a regular file (a FIFO)"},
      {dir_.Path().string(), "not a regular file (a directory)"},
      {large, "larger than 1 MiB (" + std::to_string(2 * 1024 * 1024 + 17) + " bytes)"},
  };
  for (const auto& [path, reason] : cases) {
    settings_ = path;
    TDialogAnswerer answer(QMessageBox::Ok);
    TfrmMain& w = Show();
    ASSERT_TRUE(answer.Seen()) << path;
    EXPECT_EQ(answer.Text(), "Unable to open file \"" + path + "\": " + reason + "." + kTail);
    EXPECT_TRUE(w.isVisible()) << path;
    EXPECT_EQ(w.edtPort->text(), "6789") << path;
    EXPECT_EQ(w.edtSpeed->text(), "30") << path;
    EXPECT_EQ(w.edtDev->text(), "/dev/ttyUSB0") << path;
    window_.reset();
  }
}

// Cancel ends the process, so it runs in a child: a fresh run of this test program (gtest's
// "threadsafe" death test), which shares no threads or state with this one. The child finds
// the settings file through the environment, says on standard error that the dialog was up,
// and presses Cancel.
TEST(ErrorDialogCancel, EndsTheProgramAtOnceAndSavesNothing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr const char* kVariable = "TONEBRIDGE_TEST_CANCEL_SETTINGS";
  const std::string before = "[Main]\nwidth=390\ndevice=/dev/ttyUSB3\n";
  std::optional<TTempDir> dir;
  std::string settings;
  if (const char* inherited = std::getenv(kVariable)) {
    settings = inherited;  // in the child
  } else {
    dir.emplace();
    settings = dir->File("tonebridge.cfg");
    WriteFile(settings, before);
    ::setenv(kVariable, settings.c_str(), 1);
  }

  EXPECT_EXIT(
      {
        TfrmMain w([&] { return settings; });
        w.show();
        w.edtDev->setText("/dev/changed");  // any close would save this
        w.edtPort->setText("abc");
        TDialogAnswerer answer(QMessageBox::Cancel, [&] {
          std::fprintf(stderr, "dialog shown: %s\n", answer.Text().c_str());
        });
        w.btnServer->click();
        std::fprintf(stderr, "Cancel returned\n");
        ::_exit(3);
      },
      testing::ExitedWithCode(0),
      "dialog shown: \"abc\" is an invalid integer\\.\n\nPress OK to ignore and risk data "
      "corruption\\.\nPress Cancel to kill the program\\.");
  ::unsetenv(kVariable);
  EXPECT_EQ(ReadFile(settings), before) << "nothing is saved";
}

}  // namespace
}  // namespace tonebridge
