// The message dialect as both front-ends set it up: read from the settings file's [Keyer]
// section and given to the command server, with what the cwdaemon dialect starts from.
#pragma once

#include <cstdint>
#include <string>

#include "server/cwdaemon_dialect.h"
#include "server/interpreter.h"

namespace tonebridge {

class TCommandServer;

// The `dialect` key of the [Keyer] section of the file at `path`, read now. A value that is
// neither dialect, or a file that cannot be read, gives tonebridge and one log line.
TDialect LoadDialect(const std::string& path, const LogSink& log);

// Makes `server` read the messages that follow in `dialect`. For the cwdaemon dialect a reset
// goes back to `start_speed` and to the [Keyer] section of the file at `settings_path`, which
// its requests read afresh each time (as every open of the keyer does); it is logged as
// "Messages are read as cwdaemon reads them".
void UseDialect(TCommandServer& server, TDialect dialect, uint16_t start_speed,
                const std::string& settings_path, const LogSink& log);

}  // namespace tonebridge
