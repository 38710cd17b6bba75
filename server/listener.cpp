/*
 * A datagram passes from the socket through the optional sender check to the message handler; the
 * error handler is attached in the constructor, before Start can report a bind failure.
 */
#include "server/listener.h"

#include <utility>

#include "platform/console.h"
#include "platform/strict_int.h"

namespace tonebridge {

TCommandListener::TCommandListener(MessageHandler on_message, ErrorHandler on_error)
    : on_message_(std::move(on_message)) {
  socket_.OnError = std::move(on_error);
}

bool TCommandListener::Start(const std::string& port_text, const std::string& address) {
  const uint16_t port = StrToPort(port_text);  // raises before anything is bound
  return socket_.Listen(port, address);
}

void TCommandListener::Stop() {
  socket_.Disconnect();
}

bool TCommandListener::Running() const {
  return socket_.Connected();
}

int TCommandListener::Handle() const {
  return socket_.Handle();
}

void TCommandListener::ReadOne() {
  if (socket_.GetMessage(message_) == 0) return;
  if (check_ && !check_(socket_.LastSender())) return;
  // The handler gets a view into message_, which the next ReadOne fills again, so it must copy
  // what it keeps.
  if (on_message_) on_message_(message_);
}

void ReportListenerError(const std::string& line, const LogSink& log) {
  WriteStdoutLine(line);
  if (log) log(line);
}

}  // namespace tonebridge
