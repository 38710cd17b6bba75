// Tonebridge: keys Morse on a WinKeyer USB from cwdaemon-style UDP messages. One window; the
// user starts the command server and opens the keyer with its two buttons. With --headless the
// small loop without a window (tonebridge-headless, beside this executable) runs in its place.
#include <QApplication>
#include <cerrno>
#include <string>
#include <vector>

#include "app/app_identity.h"
#include "app/fMain.h"
#include "app/signal_close.h"
#include "platform/console.h"
#include "platform/os_error.h"
#include "platform/process.h"
#include "station/options.h"
#include "station/settings.h"
#include "tonebridge_version.h"

namespace {

using tonebridge::TOptions;

// Runs the headless loop in place of this process, with the settings file this program would
// use (its name follows this executable's), so both modes share one file.
int ExecHeadless(const char* program, TOptions options) {
  const std::string exe = tonebridge::ExecutablePath();
  const std::string headless = exe.substr(0, exe.rfind('/') + 1) + "tonebridge-headless";
  if (!options.config) options.config = tonebridge::DefaultSettingsPath();
  const tonebridge::TStatus ran =
      tonebridge::ReplaceProcess(headless, tonebridge::OptionArguments(options));
  // The exit status says it when standard error is closed.
  tonebridge::WriteStderr(std::string(program) + ": cannot run " + headless + ": " +
                          tonebridge::LibcErrorText(ran.Code()) + "\n")
      .IgnoreError();
  return tonebridge::kExitFailure;
}

}  // namespace

int main(int argc, char* argv[]) {
  tonebridge::KeepStandardDescriptorsOpen();
  const std::string program = program_invocation_short_name;
  TOptions options;
  if (const auto status = tonebridge::HandleCommandLine(
          program, std::vector<std::string>(argv + 1, argv + argc), false, options)) {
    return *status;
  }
  if (options.headless) return ExecHeadless(program.c_str(), options);

  // Trace lines go to standard output whatever reads it; a reader that went away must not end
  // the program with the keyer in the middle of a message.
  tonebridge::IgnoreBrokenPipe();
  QApplication application(argc, argv);
  application.setWindowIcon(tonebridge::ApplicationIcon());
  // On Wayland the desktop finds the menu entry (and its icon) of a window by this name.
  application.setDesktopFileName(QString::fromLatin1(tonebridge::kAppId));
  tonebridge::TfrmMain::SettingsLocator settings = tonebridge::DefaultSettingsPath;
  if (options.config) settings = [path = *options.config] { return path; };
  tonebridge::TfrmMain frmMain(settings);
  tonebridge::TSignalCloser closer(&frmMain);
  frmMain.show();
  if (frmMain.isHidden()) return 0;  // closed before it was ever shown
  return application.exec();
}
