// One host-name lookup in a forked child, so that an event loop can wait for it, or abandon it,
// without a thread and without a resolver of its own: the child runs the lookup function
// (getaddrinfo by default, which honours /etc/hosts and nsswitch) and writes the answer to a
// pipe; the loop watches Handle() and calls Finish() once it is readable. The child is always
// reaped (by Finish or Cancel), so none is left behind as a zombie; the pipe is close-on-exec.
// The child holds no descriptor of the parent's but its end of the pipe (its standard ones go to
// /dev/null), so a child that outlives the parent holds neither its port nor its device; and it
// is killed when the parent dies.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <functional>
#include <string>

#include "platform/status.h"

namespace tonebridge {

struct TLookupAnswer {
  int error = 0;      // 0, or getaddrinfo's code (EAI_NONAME, EAI_AGAIN, ...)
  in_addr address{};  // the first IPv4 address, when error is 0
};

// Runs in the child; it may block as long as it likes.
using LookupFunction = std::function<TLookupAnswer(const std::string& host)>;

// getaddrinfo for IPv4 addresses; a name that finds no IPv4 address gives EAI_NONAME.
TLookupAnswer LookupIPv4(const std::string& host);

// getaddrinfo's text for `error` ("Name or service not known"); "the lookup ended without an
// answer" for EAI_SYSTEM with no OS error.
std::string LookupErrorText(int error);

class THostLookup {
 public:
  explicit THostLookup(LookupFunction lookup = LookupIPv4);
  ~THostLookup();  // Cancel()
  THostLookup(const THostLookup&) = delete;
  THostLookup& operator=(const THostLookup&) = delete;

  // Cancels a lookup still running, then starts one for `host` in a new child; the failure of
  // the pipe or the child that could not be made.
  TStatus Start(const std::string& host);
  bool Running() const { return child_ > 0; }
  // The descriptor that becomes readable when the answer is there; -1 while none runs.
  int Handle() const { return pipe_; }

  // Reads the answer (waiting for it if it is not there yet), reaps the child and closes the
  // pipe. A child that ended without an answer gives EAI_SYSTEM.
  TLookupAnswer Finish();

  // Ends a running lookup at once: kills the child, reaps it and closes the pipe.
  void Cancel();

 private:
  void Reap(bool kill);

  LookupFunction lookup_;
  pid_t child_ = -1;
  int pipe_ = -1;
};

}  // namespace tonebridge
