// The settings load from fuzzed file text, in memory: it never raises, and each of the seven
// values is what the file says by the reading rules (the first "Main" section, the first key of
// that name, quotes stripped, integers by the strict conversion within 32 bits) or its default.
// Then a save of fuzzed values over that text loads back as saved.
//
// Input: the file text up to the first NUL byte, then the seven values to save separated by
// 0x01 bytes (width, height, top, left as decimal text, then speed, port, device).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "fuzz/ini_model.h"
#include "platform/ini_store.h"
#include "station/settings.h"

namespace tonebridge::fuzz {
namespace {

constexpr int32_t kWidth = 382;
constexpr int32_t kHeight = 487;

void Same(const char* what, int32_t got, int32_t want) {
  if (got != want) Mismatch(what, std::to_string(got), std::to_string(want));
}

void Same(const char* what, const std::string& got, const std::string& want) {
  if (got != want) Mismatch(what, got, want);
}

int32_t ModelInt(const TModelIni& ini, const char* key, int32_t default_value) {
  const std::optional<std::string> text = ModelRead(ini, "Main", key);
  return text ? ModelInteger(*text).value_or(default_value) : default_value;
}

std::string ModelText(const TModelIni& ini, const char* key, const char* default_value) {
  return ModelRead(ini, "Main", key).value_or(default_value);
}

void CheckLoad(const TWindowSettings& got, const TModelIni& ini) {
  Same("width", got.width, ModelInt(ini, "width", kWidth));
  Same("height", got.height, ModelInt(ini, "height", kHeight));
  Same("top", got.top, ModelInt(ini, "top", 10));
  Same("left", got.left, ModelInt(ini, "left", 10));
  Same("speed", got.speed, ModelText(ini, "speed", "32"));
  Same("port", got.port, ModelText(ini, "port", "6789"));
  Same("device", got.device, ModelText(ini, "device", "/dev/ttyUSB0"));
}

// Decimal digits (and a leading "-") into 32 bits, wrapping; anything else is skipped.
int32_t Number(std::string_view text) {
  uint32_t value = 0;
  for (const char c : text) {
    if (c >= '0' && c <= '9') value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  return static_cast<int32_t>(!text.empty() && text[0] == '-' ? 0 - value : value);
}

TWindowSettings DecodeSettings(std::string_view rest) {
  std::vector<std::string_view> fields;
  while (fields.size() < 6) {
    const size_t end = rest.find('\x01');
    if (end == std::string_view::npos) break;
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end + 1);
  }
  fields.push_back(rest);
  fields.resize(7);
  return TWindowSettings{Number(fields[0]),     Number(fields[1]),      Number(fields[2]),
                         Number(fields[3]),     std::string(fields[4]), std::string(fields[5]),
                         std::string(fields[6])};
}

void Check(std::string_view text, const TWindowSettings& to_save) {
  const TIniStore store = TIniStore::FromText("/nonexistent/tonebridge.cfg", text);
  CheckLoad(ReadSettings(store, kWidth, kHeight), ModelParse(text));

  // A save over this text, read again.
  const std::string saved = store.Applied(SettingsBatch(to_save)).Text();
  const TWindowSettings back = ReadSettings(TIniStore::FromText("", saved), kWidth, kHeight);
  Same("saved width", back.width, to_save.width);
  Same("saved height", back.height, to_save.height);
  Same("saved top", back.top, to_save.top);
  Same("saved left", back.left, to_save.left);
  const auto text_back = [](const std::string& value, const char* default_value) {
    return value.empty() ? std::string(default_value) : ReadBack(value);
  };
  Same("saved speed", back.speed, text_back(to_save.speed, "32"));
  Same("saved port", back.port, text_back(to_save.port, "6789"));
  Same("saved device", back.device, text_back(to_save.device, "/dev/ttyUSB0"));
}

}  // namespace
}  // namespace tonebridge::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  const std::string_view rest =
      nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);
  tonebridge::fuzz::Check(input.substr(0, nul), tonebridge::fuzz::DecodeSettings(rest));
  return 0;
}
