#include "server/command_server.h"

#include <algorithm>
#include <utility>

#include "platform/strict_int.h"

namespace tonebridge {
namespace {

// The cwdaemon dialect's log lines for a message that a cwdaemon carries out itself, and the
// characters it would key.
class TLogOnly final : public TCwdaemonKeyer {
 public:
  size_t Characters() const { return characters_; }

  void SetSpeed(uint16_t) override {}
  void StopSending(TReplyOnStop) override {}
  void Reset() override {}
  void SendText(const std::string& text, const std::optional<std::string>&) override {
    // Speed steps and half gaps are not keyed characters.
    characters_ += static_cast<size_t>(std::count_if(
        text.begin(), text.end(), [](char c) { return c != '+' && c != '-' && c != '~'; }));
  }
  void AskReply(const std::string&) override {}
  void SetTone(uint16_t) override {}
  void SetWeight(int8_t) override {}
  void SetPttDelay(uint16_t) override {}
  void SetPtt(bool) override {}
  void Tune(uint8_t) override {}

 private:
  size_t characters_ = 0;
};

}  // namespace

TCommandServer::TCommandServer(std::unique_ptr<TServerKeyer> keyer, LogSink log)
    : keyer_(std::move(keyer)), log_(std::move(log)) {}

TCommandServer::~TCommandServer() {
  // The keyer may outlive the server: nothing of it may call back here.
  keyer_->SetForwardedReplies(nullptr);
  if (cwdaemon_) keyer_->ForgetWhenKeyed();
}

TStatus TCommandServer::Start(const std::string& port_text, const std::string& address) {
  const uint16_t port = StrToPort(port_text);  // raises before anything is bound
  reset_hinted_ = false;
  return socket_.Listen(port, address);
}

void TCommandServer::Stop() {
  socket_.Disconnect();
}

bool TCommandServer::Allowed(in_addr sender) {
  if (allowed_.Allows(sender)) return true;
  if (const auto line = ignored_.Ignore(sender, now_())) log_(*line);
  return false;
}

TStatus TCommandServer::ReadNow() {
  TStatus read = socket_.GetMessage(message_);
  if (!message_.empty() && Allowed(socket_.LastSender())) {
    Interpret(message_, TSenderAddress{socket_.LastSender(), socket_.LastSenderPort()});
  }
  return read;
}

void TCommandServer::SetDialect(TDialect dialect, TCwdaemonStart start) {
  dialect_ = dialect;
  if (cwdaemon_) keyer_->ForgetWhenKeyed();
  cwdaemon_.reset();
  forward_reply_to_.reset();
  keyer_->SetForwardedReplies(nullptr);
  if (dialect == TDialect::kCwdaemon) {
    cwdaemon_ = std::make_unique<TCwdaemonCommands>(*keyer_, std::move(start));
    cwdaemon_->SetReplies(
        [this](const std::string& reply, const TSenderAddress& to) { Reply(reply, to); });
    keyer_->SetForwardedReplies([this](const std::string& reply) {
      if (forward_reply_to_) Reply(reply, *forward_reply_to_);
    });
  }
}

void TCommandServer::Reply(const std::string& reply, const TSenderAddress& to) {
  if (!allowed_.Allows(to.address)) return;
  // A reply that cannot go is lost, as with cwdaemon: the client asks again or times out. The
  // socket stays: no sender can make the server deaf by asking for a reply it cannot get.
  const TStatus sent = socket_.SendMessageTo(reply, to.address, to.port);
  if (sent.Ok()) return;
  size_t others = 0;
  switch (unanswered_.Note(to.address, now_(), others)) {
    case TAddressNotes::TNote::kQuiet:
      return;
    case TAddressNotes::TNote::kNamed:
      log_("Reply to " + DottedAddress(to.address) + " not sent: " + sent.ToString());
      return;
    case TAddressNotes::TNote::kOthers:
      log_("Replies to other addresses not sent: " + std::to_string(others) + " (" +
           sent.ToString() + ")");
      return;
  }
}

void TCommandServer::Interpret(std::string_view message) {
  Interpret(message, std::nullopt);
}

void TCommandServer::Interpret(std::string_view message,
                               const std::optional<TSenderAddress>& sender) {
  if (cwdaemon_ && keyer_->Forwarding()) {
    // Forwarding: the cwdaemon keys, steps the speed and replies itself, so the message goes on
    // as it came, in one datagram; only what would stop it or change its device stays here.
    TLogOnly log_only;
    InterpretCwdaemonMessage(message, log_only, log_);
    const std::string_view request = CwdaemonRequest(message);
    const bool asks_reply =
        request.starts_with("\x1bh") ||
        (!request.starts_with('\x1b') && request.find('^') != std::string_view::npos);
    if (asks_reply && sender) forward_reply_to_ = sender;
    if (!message.empty() && !CwdaemonNeverActs(message)) {
      // The daemon's own protocol tells nothing of a datagram that is lost; the keyer logs what
      // could not go, and its text is counted below as not keyed.
      (void)keyer_->Forward(message, log_only.Characters());
    }
  } else if (cwdaemon_) {
    cwdaemon_->SetSender(sender);
    InterpretCwdaemonMessage(message, *cwdaemon_, log_);
  } else {
    InterpretMessage(message, *keyer_, log_);
    if (!reset_hinted_ && message.size() >= 2 && message[0] == '\x1b' && message[1] == '0') {
      log_(kResetHint);
      reset_hinted_ = true;
    }
  }
  keyer_->EndOfMessage();
  if (const size_t not_keyed = keyer_->TakeNotKeyed(); not_keyed > 0) {
    log_(NotKeyedLine(not_keyed));
  }
}

}  // namespace tonebridge
