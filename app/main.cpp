// Tonebridge: keys Morse on a WinKeyer USB from cwdaemon-style UDP messages. One window; the
// user starts the command server and opens the keyer with its two buttons.
#include <QApplication>
#include <csignal>

#include "app/app_identity.h"
#include "app/fMain.h"
#include "app/signal_close.h"

int main(int argc, char* argv[]) {
  // Trace lines go to standard output whatever reads it; a reader that went away must not end
  // the program with the keyer in the middle of a message.
  std::signal(SIGPIPE, SIG_IGN);
  QApplication application(argc, argv);
  application.setWindowIcon(tonebridge::ApplicationIcon());
  tonebridge::TfrmMain frmMain;
  tonebridge::TSignalCloser closer(&frmMain);
  frmMain.show();
  if (frmMain.isHidden()) return 0;  // closed before it was ever shown
  return application.exec();
}
