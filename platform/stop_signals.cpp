#include "platform/stop_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>

namespace tonebridge {
namespace {

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

int write_end = -1;  // the handler's only state

void OnStopSignal(int) {
  const int saved = errno;  // put back for the code the signal interrupted, not looked at
  // The next stop signal, whichever, ends the program: all three back to their default.
  struct sigaction default_action = {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  for (const int signal : kStopSignals) ::sigaction(signal, &default_action, nullptr);
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(write_end, &byte, 1);  // full pipe: one is there
  errno = saved;
}

}  // namespace

TStopSignals::TStopSignals() {
  if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
    pipe_[0] = pipe_[1] = -1;
    return;
  }
  write_end = pipe_[1];
  struct sigaction action = {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  for (const int signal : kStopSignals) sigaddset(&action.sa_mask, signal);
  action.sa_flags = SA_RESTART;
  for (size_t i = 0; i < std::size(kStopSignals); ++i) {
    ::sigaction(kStopSignals[i], &action, &previous_[i]);
  }
}

TStopSignals::~TStopSignals() {
  if (pipe_[0] < 0) return;
  for (size_t i = 0; i < std::size(kStopSignals); ++i) {
    ::sigaction(kStopSignals[i], &previous_[i], nullptr);
  }
  write_end = -1;
  ::close(pipe_[0]);
  ::close(pipe_[1]);
}

void TStopSignals::Drain() const {
  char bytes[64];
  while (pipe_[0] >= 0 && ::read(pipe_[0], bytes, sizeof bytes) > 0) {
  }
}

}  // namespace tonebridge
