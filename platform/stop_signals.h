// The program's stop signals, for both front-ends: SIGTERM (a service manager, kill), SIGINT
// (Ctrl-C in its terminal) and SIGHUP (the session ended). The first of them only makes
// Handle() readable (a byte in a self-pipe): the loop that watches it starts the normal end,
// with the keyer's host close. Any of the three after that ends the program at once by the
// signal's default action, even while it waits on a keyer line that stopped taking bytes: the
// handler puts all three back to their default as it runs, and they are blocked while it runs,
// so one that comes meanwhile ends the program as soon as it returns.
//
// Interrupted calls are restarted (SA_RESTART), for code that does not retry EINTR itself; the
// program's own waits (poll, ppoll) return early at a signal whatever the flag says.
#pragma once

#include <csignal>

namespace tonebridge {

class TStopSignals {
 public:
  // Installs the handlers; the destructor puts the earlier ones back. One instance at a time.
  // Without a pipe (out of descriptors) the signals keep their earlier actions.
  TStopSignals();
  ~TStopSignals();
  TStopSignals(const TStopSignals&) = delete;
  TStopSignals& operator=(const TStopSignals&) = delete;

  // Readable once a stop signal came; -1 when the handlers could not be installed.
  int Handle() const { return pipe_[0]; }
  // Empties the pipe (the window reads it so that its notifier does not fire again).
  void Drain() const;

 private:
  int pipe_[2] = {-1, -1};
  struct sigaction previous_[3] = {};
};

}  // namespace tonebridge
