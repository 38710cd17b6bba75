#include "server/command_server.h"

#include <utility>

#include "keyer/uCWKeying.h"

namespace tonebridge {

TCommandServer::TCommandServer(TCWKeying& keyer, LogSink log, ErrorSink on_error)
    : keyer_(keyer),
      commands_(keyer),
      log_(std::move(log)),
      listener_([this](std::string_view message) { Interpret(message); }, std::move(on_error)) {
  listener_.SetSenderCheck([this](in_addr sender) {
    if (allowed_.Allows(sender)) return true;
    if (const auto line = ignored_.Ignore(sender, TIgnoredSenders::Clock::now())) log_(*line);
    return false;
  });
}

bool TCommandServer::Start(const std::string& port_text, const std::string& address) {
  return listener_.Start(port_text, address);
}

void TCommandServer::Stop() {
  listener_.Stop();
}

bool TCommandServer::Running() const {
  return listener_.Running();
}

int TCommandServer::Handle() const {
  return listener_.Handle();
}

void TCommandServer::ReadNow() {
  listener_.ReadOne();
}

void TCommandServer::Interpret(std::string_view message) {
  InterpretMessage(message, commands_, log_);
  if (const size_t not_keyed = keyer_.TakeNotKeyed(); not_keyed > 0) {
    log_(NotKeyedLine(not_keyed));
  }
}

}  // namespace tonebridge
