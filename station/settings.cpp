/*
 * Finds the settings file and moves values between it and plain structs. The path comes from the
 * environment and the application name; the readers take a store that is already loaded, while the
 * functions given a path build a store themselves. A save is gathered as one batch and written in
 * a single call. Only the keyer settings turn a read failure into a log line here; elsewhere the
 * exception goes on to the caller.
 */
#include "station/settings.h"

#include <string>

#include "platform/process.h"
#include "station/app_name.h"

namespace tonebridge {
namespace {

constexpr const char* kSection = "Main";
constexpr const char* kKeyerSection = "Keyer";
// A value read from the file never holds a line break: this default marks a missing key.
constexpr const char* kMissing = "\n";

// An empty directory stays empty, so the result is a relative path and not one at the root.
std::string WithSlash(std::string directory) {
  if (!directory.empty() && directory.back() != '/') directory += '/';
  return directory;
}

}  // namespace

std::string ConfigDirectory(const char* xdg_config_home, const char* home) {
  if (xdg_config_home != nullptr && *xdg_config_home != '\0') return WithSlash(xdg_config_home);
  // HOME=/home/op gives /home/op/.config/, and no HOME gives .config/ under the working directory.
  return WithSlash(home != nullptr ? home : "") + ".config/";
}

std::string SettingsPath(const std::string& application_name) {
  // Unset counts as empty for both.
  const std::string xdg_config_home = EnvironmentVariable("XDG_CONFIG_HOME").value_or("");
  const std::string home = EnvironmentVariable("HOME").value_or("");
  return ConfigDirectory(xdg_config_home.c_str(), home.c_str()) + application_name + ".cfg";
}

std::string DefaultSettingsPath() {
  return SettingsPath(ApplicationName());
}

TWindowSettings LoadSettings(const std::string& path, int32_t width, int32_t height) {
  return ReadSettings(TIniStore(path), width, height);
}

TWindowSettings ReadSettings(const TIniStore& store, int32_t width, int32_t height) {
  TWindowSettings settings;
  settings.width = store.ReadInteger(kSection, "width", width);
  settings.height = store.ReadInteger(kSection, "height", height);
  settings.top = store.ReadInteger(kSection, "top", 10);
  settings.left = store.ReadInteger(kSection, "left", 10);
  settings.speed = store.ReadString(kSection, "speed", "32");
  settings.port = store.ReadString(kSection, "port", "6789");
  settings.device = store.ReadString(kSection, "device", "/dev/ttyUSB0");
  return settings;
}

TServerSettings ReadServerSettings(const TIniStore& store) {
  TServerSettings settings;
  // The struct's own initial value doubles as the default for a missing key, so the defaults are
  // kept in one place.
  settings.listen = store.ReadString("Server", "listen", settings.listen);
  settings.allow = store.ReadString("Server", "allow", settings.allow);
  return settings;
}

std::optional<std::string> OpenServerLine(const std::string& listen, const TAllowList& allowed) {
  // Both must be wide open. The address is compared as text, so just this spelling counts.
  if (listen != "0.0.0.0" || !allowed.AllowsEveryone()) return std::nullopt;
  return "Taking messages from every sender on every address; to keep the station local, put "
         "\"listen = 127.0.0.1\" (this machine only) or \"allow = \" and the loggers' addresses "
         "(\"allow = 127.0.0.1, 192.168.1.20\") under [Server] in the settings file";
}

TIniBatch SettingsBatch(const TWindowSettings& settings) {
  TIniBatch batch;
  batch.WriteInteger(kSection, "width", settings.width);
  batch.WriteInteger(kSection, "height", settings.height);
  batch.WriteInteger(kSection, "top", settings.top);
  batch.WriteInteger(kSection, "left", settings.left);
  batch.WriteString(kSection, "speed", settings.speed);
  batch.WriteString(kSection, "port", settings.port);
  batch.WriteString(kSection, "device", settings.device);
  return batch;
}

void SaveSettings(const std::string& path, const TWindowSettings& settings) {
  TIniStore store(path);
  store.Write(SettingsBatch(settings));
}

TKeyerSettingTexts ReadKeyerSettingTexts(const TIniStore& store) {
  TKeyerSettingTexts texts;
  for (const std::string_view key : kKeyerSettingKeys) {
    std::string text = store.ReadString(kKeyerSection, key, kMissing);
    // Drops the marker alone; a key whose text comes back empty is still passed on to the parser.
    if (text != kMissing) texts.emplace(key, std::move(text));
  }
  return texts;
}

TKeyerSettings LoadKeyerSettings(const std::string& path) {
  // The try covers reading and parsing alike, so an exception from either gives a result without
  // commands, never a half-filled one.
  try {
    return ParseKeyerSettings(ReadKeyerSettingTexts(TIniStore(path)));
  } catch (const std::exception& e) {
    TKeyerSettings nothing;
    nothing.log_lines.push_back(std::string("Keyer settings not read: ") + e.what());
    return nothing;
  }
}

}  // namespace tonebridge
