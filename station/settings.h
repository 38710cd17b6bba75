// The window's settings file: where it lives, and the seven values loaded when the window is
// shown and saved when it closes (section "Main": width, height, top, left, speed, port,
// device). Plain functions over the INI store, so they run without a window.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "keyer/winkeyer_settings.h"
#include "platform/ini_store.h"
#include "server/sender_filter.h"

namespace tonebridge {

struct TWindowSettings {
  int32_t width = 0;
  int32_t height = 0;
  int32_t top = 0;
  int32_t left = 0;
  std::string speed;
  std::string port;
  std::string device;
};

// The configuration directory, ending in "/": XDG_CONFIG_HOME when set and not empty, else
// HOME followed by ".config/", else the relative ".config/". Null stands for unset.
std::string ConfigDirectory(const char* xdg_config_home, const char* home);

// ConfigDirectory from the environment, then `application_name` + ".cfg". Built afresh at each
// call; no directory is ever created.
std::string SettingsPath(const std::string& application_name);

// The settings file of the running program (named after its executable).
std::string DefaultSettingsPath();

// The section "Server", which the window reads when the server starts and never writes (the
// headless program reads it too): the listen address and the allowed senders, as texts.
struct TServerSettings {
  std::string listen = "0.0.0.0";  // a dotted IPv4 address; 127.0.0.1 keeps the station local
  std::string allow;               // addresses and a.b.c.d/N blocks, by commas; empty: everyone
};

// The [Server] values from a store already read; a missing key takes its default. Never raises.
TServerSettings ReadServerSettings(const TIniStore& store);

// The line a server logs once at its start when it listens on every address (`listen`
// 0.0.0.0) for every sender: that it does, and the [Server] lines that keep a station local.
// Nothing for a server that listens on one address or takes some senders only.
std::optional<std::string> OpenServerLine(const std::string& listen, const TAllowList& allowed);

// Reads the file at `path`. A key that is missing, or whose integer does not convert, takes its
// default: `width` and `height` as given (the window's current size), top and left 10, speed
// "32", port "6789", device "/dev/ttyUSB0". A missing file gives all defaults. Raises
// EFOpenError when the file exists but cannot be read.
TWindowSettings LoadSettings(const std::string& path, int32_t width, int32_t height);

// The seven values as LoadSettings takes them, from a store already read. Never raises.
TWindowSettings ReadSettings(const TIniStore& store, int32_t width, int32_t height);

// The seven writes of a save, in order; an empty text removes its key.
TIniBatch SettingsBatch(const TWindowSettings& settings);

// Reads the file again, writes the seven keys in order and replaces the file once, so that it
// is always the old file or the new one with all seven values. Other keys, sections and comments
// stay. Raises EFCreateError when the file cannot be written; the file then stays as it was.
void SaveSettings(const std::string& path, const TWindowSettings& settings);

// The keyer's own settings in section "Keyer" (never written by the program): the texts of the
// keys of kKeyerSettingKeys that the store holds.
TKeyerSettingTexts ReadKeyerSettingTexts(const TIniStore& store);

// Reads the file at `path` afresh and turns its section "Keyer" into the WinKeyer's commands and
// the log lines about values it cannot use. Never raises: a file that cannot be read gives one
// log line and no commands, and the keyer is opened as it is.
TKeyerSettings LoadKeyerSettings(const std::string& path);

}  // namespace tonebridge
