// The cwdaemon that the headless program forwards to, named as "HOST:PORT": the text checked,
// then the host looked up in a forked child that the event loop watches (THostLookup), so that
// a resolver that does not answer holds up neither the server nor a stop signal. A resolver that
// fails for the moment (EAI_AGAIN and the like) is asked again after gaps that grow from
// kFirstGap, doubling up to kLongestGap, while the program serves. A name the resolver says does
// not exist is asked again after kLongestGap, each time with a log line: a station box that
// boots before its name server (or before the name is in it) comes up once the name is there.
// Passive: the owner watches Handle(), calls Readable() when it is readable, and Tick() at
// Deadline().
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/host_lookup.h"
#include "server/interpreter.h"

namespace tonebridge {

struct TForwardDestination {
  std::string host;
  std::string port_text;
  uint16_t port = 0;
};

// "HOST:PORT" with a port of 1-65535 (the strict integer conversion); raises
// std::invalid_argument naming the mistake ("--forward wants HOST:PORT, not 'box'").
TForwardDestination ParseForwardDestination(const std::string& text);

class TForwardLookup {
 public:
  using Clock = std::chrono::steady_clock;
  enum class TState { kLooking, kWaiting, kFound };
  static constexpr std::chrono::seconds kFirstGap{1};
  static constexpr std::chrono::seconds kLongestGap{60};

  TForwardLookup(std::string host, LogSink log, LookupFunction lookup = LookupIPv4,
                 std::function<Clock::time_point()> now = Clock::now);

  // A dotted address is found at once; a name starts the first lookup.
  void Start();

  TState State() const { return state_; }
  in_addr Address() const { return address_; }  // once found

  // The lookup's pipe while one runs, else -1.
  int Handle() const { return lookup_.Handle(); }
  void Readable();
  // When the next attempt is due, while waiting for one.
  std::optional<Clock::time_point> Deadline() const;
  void Tick();

 private:
  void Attempt();
  // The next attempt after `gap`, and its log line, which tells `why`.
  void AskAgain(std::chrono::seconds gap, const std::string& why);

  std::string host_;
  LogSink log_;
  THostLookup lookup_;
  std::function<Clock::time_point()> now_;
  TState state_ = TState::kLooking;
  in_addr address_{};
  std::chrono::seconds gap_ = kFirstGap;
  std::optional<Clock::time_point> next_attempt_;
};

}  // namespace tonebridge
