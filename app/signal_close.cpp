#include "app/signal_close.h"

#include <QApplication>
#include <QSocketNotifier>
#include <QWidget>

namespace tonebridge {

TSignalCloser::TSignalCloser(QWidget* window) : window_(window) {
  if (signals_.Handle() < 0) return;  // then the signals act as before
  notifier_ = new QSocketNotifier(signals_.Handle(), QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, [this] { Close(); });
}

TSignalCloser::~TSignalCloser() {
  delete notifier_;  // before the pipe it watches is closed
}

void TSignalCloser::Close() {
  signals_.Drain();
  // An open error dialog is answered with OK first; a second signal finds the window closed.
  if (QWidget* dialog = QApplication::activeModalWidget()) dialog->close();
  window_->close();
}

}  // namespace tonebridge
