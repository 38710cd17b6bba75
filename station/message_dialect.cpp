/*
 * Turns the settings file's choice of message dialect into a set-up command server; trouble with
 * the file ends as a log line and a default, not as an exception.
 */
#include "station/message_dialect.h"

#include <exception>
#include <utility>

#include "platform/ini_store.h"
#include "server/command_server.h"
#include "station/settings.h"

namespace tonebridge {

TDialect LoadDialect(const std::string& path, const LogSink& log) {
  try {
    std::string problem;
    const TDialect dialect = ReadDialect(TIniStore(path), &problem);
    if (!problem.empty()) log(problem);
    return dialect;
  } catch (const std::exception& e) {
    log(std::string(e.what()) + ": messages are read as tonebridge reads them");
    return TDialect::kTonebridge;
  }
}

void UseDialect(TCommandServer& server, TDialect dialect, uint16_t start_speed,
                const std::string& settings_path, const LogSink& log) {
  if (dialect != TDialect::kCwdaemon) {
    server.SetDialect(TDialect::kTonebridge);
    return;
  }
  TCwdaemonStart start;
  start.speed = start_speed;
  // Captures the path by value: the server calls this later, when the reference parameter may be
  // gone, and each call reads the file anew.
  start.keyer_settings = [settings_path] { return LoadKeyerSettings(settings_path); };
  server.SetDialect(dialect, std::move(start));
  log("Messages are read as cwdaemon reads them");
}

}  // namespace tonebridge
