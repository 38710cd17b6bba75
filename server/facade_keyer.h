// The command server's keyer on the keyer facade: every call handed to the TCWKeying as it
// comes; forwarding is the facade's cwdaemon backend and its socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "server/server_keyer.h"

namespace tonebridge {

class TCWKeying;

class TFacadeKeyer final : public TServerKeyer {
 public:
  // `keyer` must outlive this object.
  explicit TFacadeKeyer(TCWKeying& keyer) : keyer_(keyer) {}

  void SetSpeed(uint16_t speed) override;
  void StopSending() override;
  void SendText(const std::string& text) override;
  void SendCwdaemonText(const std::string& text) override;
  void QueueKeyerCommand(const std::vector<uint8_t>& bytes) override;
  void SendKeyerCommand(const std::vector<uint8_t>& bytes) override;
  void Tune(uint8_t seconds) override;
  void KeyUp() override;
  void WhenKeyed(std::function<void()> keyed) override;
  void ForgetWhenKeyed() override;
  bool WatchingKeyed() const override;
  bool Forwarding() const override;
  TStatus Forward(std::string_view message, size_t characters) override;
  void SetForwardedReplies(std::function<void(const std::string&)> on_reply) override;
  size_t TakeNotKeyed() override;
  void EndOfMessage() override;

 private:
  TCWKeying& keyer_;
};

}  // namespace tonebridge
