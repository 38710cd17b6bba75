// Ends the program the normal way when it is told to stop (SIGTERM, SIGINT from Ctrl-C in its
// terminal, SIGHUP when the session ends): the window closes as if its close button had been
// pressed, so the keyer gets its host close and the settings are saved. The signals are the
// program's stop signals (platform/stop_signals.h), watched by the window's event loop: any
// second one ends the program at once, even while the window waits on a keyer line that
// stopped.
#pragma once

#include <QObject>

#include "platform/stop_signals.h"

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
  TStopSignals signals_;
  QSocketNotifier* notifier_ = nullptr;
};

}  // namespace tonebridge
