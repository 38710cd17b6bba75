#include "server/command_server.h"

#include <utility>

#include "keyer/uCWKeying.h"

namespace tonebridge {

TCommandServer::TCommandServer(TCWKeying& keyer, LogSink log, ErrorSink on_error)
    : keyer_(keyer),
      commands_(keyer),
      log_(std::move(log)),
      listener_([this](std::string_view message) { Interpret(message); }, std::move(on_error)) {}

bool TCommandServer::Start(const std::string& port_text) {
  return listener_.Start(port_text);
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

void TCommandServer::SetDialect(TDialect dialect, TCwdaemonStart start) {
  dialect_ = dialect;
  cwdaemon_.reset();
  if (dialect == TDialect::kCwdaemon) {
    cwdaemon_ = std::make_unique<TCwdaemonCommands>(keyer_, std::move(start));
  }
}

void TCommandServer::Interpret(std::string_view message) {
  if (cwdaemon_) {
    InterpretCwdaemonMessage(message, *cwdaemon_, log_);
  } else {
    InterpretMessage(message, commands_, log_);
  }
  if (const size_t not_keyed = keyer_.TakeNotKeyed(); not_keyed > 0) {
    log_(NotKeyedLine(not_keyed));
  }
}

}  // namespace tonebridge
