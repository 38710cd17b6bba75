// The cwdaemon backend: every request becomes one UDP datagram to a cwdaemon (or anything that
// speaks its messages) at the host and port given to Open. Text goes out upper-cased; ESC '2'
// and decimal digits set the speed; ESC '4' aborts. It owns its socket; nothing is read back
// and nothing is repeated.
#pragma once

#include <cstdint>
#include <string>

#include "keyer/keyer_backend.h"
#include "platform/udp_socket.h"

namespace tonebridge {

class TCWdaemonBackend final : public TKeyerBackend {
 public:
  explicit TCWdaemonBackend(TraceSink trace);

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

  TUdpSocket& Socket() { return socket_; }

 private:
  TraceSink trace_;
  TUdpSocket socket_;
  bool open_ = false;
};

}  // namespace tonebridge
