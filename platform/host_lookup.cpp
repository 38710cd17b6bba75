#include "platform/host_lookup.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include "platform/sys_call.h"

namespace tonebridge {
namespace {

// The descriptor the child answers on.
constexpr int kAnswerFd = 3;

// In the forked child, before it resolves: it keeps nothing of the parent's but `answer`, moved
// to kAnswerFd, and standard input, output and error on /dev/null. A command socket or the
// keyer's line held by a child that hangs in the resolver would outlive the program (the port
// taken, the device busy), and so would the end of a pipe that someone reads the program's
// output from. Only async-signal-safe calls.
void KeepOnlyAnswer(int answer) {
  if (answer != kAnswerFd) ::dup2(answer, kAnswerFd);
  const int null = ::open("/dev/null", O_RDWR);
  if (null >= 0) {
    for (int fd = 0; fd < kAnswerFd; ++fd) {
      if (fd != null) ::dup2(null, fd);
    }
  }
  if (::close_range(kAnswerFd + 1, ~0U, 0) == 0) return;
  // A kernel without close_range: every descriptor the limit allows.
  rlimit limit{};
  const rlim_t last = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                          ? limit.rlim_cur
                          : 65536;
  for (rlim_t fd = kAnswerFd + 1; fd < last; ++fd) ::close(static_cast<int>(fd));
}

}  // namespace

TLookupAnswer LookupIPv4(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  TLookupAnswer answer;
  answer.error = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (answer.error != 0) return answer;
  answer.error = EAI_NONAME;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET && entry->ai_addr != nullptr) {
      answer.address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr;
      answer.error = 0;
      break;
    }
  }
  ::freeaddrinfo(found);
  return answer;
}

std::string LookupErrorText(int error) {
  if (error == EAI_SYSTEM) return "the lookup ended without an answer";
  return ::gai_strerror(error);
}

THostLookup::THostLookup(LookupFunction lookup) : lookup_(std::move(lookup)) {}

THostLookup::~THostLookup() {
  Cancel();
}

TStatus THostLookup::Start(const std::string& host) {
  Cancel();
  int ends[2];
  if (const auto piped = SysCallOnce([&] { return ::pipe2(ends, O_CLOEXEC); }); !piped.Ok()) {
    return piped.status;
  }
  const pid_t parent = ::getpid();
  const auto forked = SysCallOnce([] { return ::fork(); });
  const pid_t child = forked.value;
  if (!forked.Ok()) {
    ::close(ends[0]);
    ::close(ends[1]);
    return forked.status;
  }
  if (child == 0) {
    // The child: the stop signals end it as the system would (the parent's handlers write to
    // the parent's own pipe), it answers once and leaves without running the parent's exit
    // handlers or destructors.
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) ::signal(signal, SIG_DFL);
    // A parent killed outright takes the child with it; one that is gone already, at once.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(1);
    KeepOnlyAnswer(ends[1]);
    TLookupAnswer answer;
    try {
      answer = lookup_(host);
    } catch (...) {
      ::_exit(1);
    }
    const ssize_t written = ::write(kAnswerFd, &answer, sizeof answer);  // atomic: < PIPE_BUF
    ::_exit(written == static_cast<ssize_t>(sizeof answer) ? 0 : 1);
  }
  ::close(ends[1]);
  child_ = child;
  pipe_ = ends[0];
  return {};
}

TLookupAnswer THostLookup::Finish() {
  TLookupAnswer answer;
  answer.error = EAI_SYSTEM;
  if (pipe_ >= 0) {
    TLookupAnswer read_answer;
    const ssize_t n =
        SysCall([&] { return ::read(pipe_, &read_answer, sizeof read_answer); }).value;
    if (n == static_cast<ssize_t>(sizeof read_answer)) answer = read_answer;
  }
  Reap(answer.error == EAI_SYSTEM);  // a child that gave no answer may still be running
  return answer;
}

void THostLookup::Cancel() {
  Reap(true);
}

void THostLookup::Reap(bool kill) {
  if (pipe_ >= 0) {
    ::close(pipe_);
    pipe_ = -1;
  }
  if (child_ <= 0) return;
  if (kill) ::kill(child_, SIGKILL);
  SysCall([this] { return ::waitpid(child_, nullptr, 0); }).status.IgnoreError();  // reaped
  child_ = -1;
}

}  // namespace tonebridge
