// Tonebridge: keys Morse on a WinKeyer USB from cwdaemon-style UDP messages. One window; the
// user starts the command server and opens the keyer with its two buttons.
#include <QApplication>

#include "app/app_identity.h"
#include "app/fMain.h"

int main(int argc, char* argv[]) {
  QApplication application(argc, argv);
  application.setWindowIcon(tonebridge::ApplicationIcon());
  tonebridge::TfrmMain frmMain;
  frmMain.show();
  return application.exec();
}
