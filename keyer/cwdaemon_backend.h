// The cwdaemon backend: every request becomes one UDP datagram to a cwdaemon (or anything that
// speaks its messages) at the host and port given to Open. Text goes out upper-cased; ESC '2'
// and decimal digits set the speed; ESC '4' aborts. It owns its socket; nothing is repeated,
// and nothing is read back unless the owner asks for the daemon's replies. The socket is
// connected to the daemon, so that only the daemon's own datagrams come back through it. A
// datagram the system does not send (no route to the daemon for the moment, a firewall) is
// traced ("Not sent to the cwdaemon: Send error [101]: Network is unreachable"), its text counts
// as not keyed, and the next datagram goes out on a new socket. It sends at most
// kMaxPerSecond datagrams in any one second: two programs forwarding to each other would
// otherwise pass a datagram back and forth for ever. The rest are dropped, and their count is
// traced once a second at most.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "keyer/keyer_backend.h"
#include "platform/status.h"
#include "platform/udp_socket.h"

namespace tonebridge {

class TCWdaemonBackend final : public TKeyerBackend {
 public:
  static constexpr size_t kMaxPerSecond = 50;

  explicit TCWdaemonBackend(TraceSink trace,
                            std::function<KeyerClock::time_point()> now = KeyerClock::now);

  // Names the destination and makes a new socket; `port` is converted strictly and refused
  // outside 0-65535 (EConvertError, raised before a socket exists). Sends the speed when the
  // socket is ready. No packet is exchanged, so an absent daemon does not fail it.
  TOpenOutcome Open(const std::string& device, const std::string& port, uint16_t speed) override;
  void Close() override;
  // A text without '+' or '-' is one datagram; otherwise one datagram per byte, the steps as
  // speed messages, and the starting speed sent again at the end. `speed` is not changed.
  void SendText(const std::string& text, uint16_t& speed) override;
  void Stop() override;
  void SetSpeed(uint16_t speed) override;
  // Sends `message` (not empty) as it is, one datagram; `characters` is what it would key,
  // counted as not keyed when it cannot go. Nothing while closed. Fails as the send failed.
  TStatus Forward(const std::string& message, size_t characters) override;
  // The cwdaemon dialect's messages go on to the daemon as they came.
  bool Forwards() const override { return true; }
  size_t TakeNotKeyed() override;

  // When the count of the datagrams dropped in this second is due; Tick traces it
  // ("Not forwarded (more than 50 datagrams a second): 12").
  std::optional<KeyerClock::time_point> Deadline() const override;
  void Tick() override;

  TUdpSocket& Socket() { return socket_; }

  // The datagrams that come back to the socket (the daemon's replies) go to `on_reply` while it
  // is set: Handle() is then the socket, and ReadNow() reads what is there. Unset, the socket
  // is not read.
  void SetReplies(std::function<void(const std::string&)> on_reply) {
    on_reply_ = std::move(on_reply);
  }
  int Handle() const override;
  void ReadNow() override;

 private:
  // Sends one datagram on the socket (a new one after a send error); `characters` counts as
  // not keyed when it cannot go.
  TStatus Send(const std::string& datagram, size_t characters = 0);
  void TraceDropped();

  TraceSink trace_;
  std::function<KeyerClock::time_point()> now_;
  KeyerClock::time_point second_start_{};  // the second in which `sent_` are counted
  size_t sent_ = 0;
  size_t dropped_ = 0;  // in that second, not traced yet
  TUdpSocket socket_;
  bool open_ = false;
  bool reopen_ = false;   // the last send failed: the next one opens a new socket first
  size_t not_keyed_ = 0;  // characters of datagrams that could not go
  std::function<void(const std::string&)> on_reply_;
  std::string reply_;  // reused for every datagram read
};

}  // namespace tonebridge
