// Ends the program the normal way when it is told to stop (SIGTERM, SIGINT from Ctrl-C in its
// terminal, SIGHUP when the session ends): the window closes as if its close button had been
// pressed, so the keyer gets its host close and the settings are saved. The signal handler only
// writes a byte to a pipe; the window's event loop does the rest. Each handler is taken once:
// the same signal a second time ends the program at once (the default action), even while the
// window waits on a keyer line that stopped.
#pragma once

#include <QObject>
#include <csignal>

class QSocketNotifier;
class QWidget;

namespace tonebridge {

class TSignalCloser : public QObject {
  Q_OBJECT

 public:
  // Installs the handlers; the destructor puts the earlier ones back. One instance at a time.
  explicit TSignalCloser(QWidget* window);
  ~TSignalCloser() override;

 private:
  void Close();

  QWidget* window_;
  int pipe_[2] = {-1, -1};
  QSocketNotifier* notifier_ = nullptr;
  struct sigaction previous_[3] = {};
};

}  // namespace tonebridge
