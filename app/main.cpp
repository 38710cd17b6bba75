// Tonebridge: keys Morse on a WinKeyer USB from cwdaemon-style UDP messages. One window; the
// user starts the command server and opens the keyer with its two buttons.
#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <cerrno>
#include <csignal>

#include "app/app_identity.h"
#include "app/fMain.h"
#include "app/signal_close.h"

namespace {

// Started with standard input, output or error closed, the program would hand those numbers to
// the next descriptor it opens (the display connection, the serial device) and write its trace
// lines there. They are held by /dev/null instead.
void KeepStandardDescriptorsOpen() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    const int null = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (null >= 0 && null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
}

}  // namespace

int main(int argc, char* argv[]) {
  KeepStandardDescriptorsOpen();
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
