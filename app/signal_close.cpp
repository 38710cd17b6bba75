#include "app/signal_close.h"

#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <QWidget>
#include <cerrno>

namespace tonebridge {
namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

int write_end = -1;  // the handler's only state

void OnSignal(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(write_end, &byte, 1);  // full pipe: one is there
  errno = saved;
}

}  // namespace

TSignalCloser::TSignalCloser(QWidget* window) : window_(window) {
  if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) return;  // then the signals act as before
  write_end = pipe_[1];
  notifier_ = new QSocketNotifier(pipe_[0], QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, [this] { Close(); });
  struct sigaction action = {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  // SA_RESETHAND: once taken, the signal is back at its default, so a second Ctrl-C or SIGTERM
  // ends a program that cannot get back to its event loop. SA_RESTART stays: a call that the
  // first signal interrupts is resumed, for code that does not retry EINTR itself; none of the
  // program's own waits is unbounded (the serial line gives up after 2 s without progress).
  action.sa_flags = SA_RESTART | SA_RESETHAND;
  for (size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &action, &previous_[i]);
}

TSignalCloser::~TSignalCloser() {
  if (notifier_ == nullptr) return;
  for (size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &previous_[i], nullptr);
  write_end = -1;
  delete notifier_;
  ::close(pipe_[0]);
  ::close(pipe_[1]);
}

void TSignalCloser::Close() {
  char bytes[64];
  while (::read(pipe_[0], bytes, sizeof bytes) > 0) {
  }
  // An open error dialog is answered with OK first; a second signal finds the window closed.
  if (QWidget* dialog = QApplication::activeModalWidget()) dialog->close();
  window_->close();
}

}  // namespace tonebridge
