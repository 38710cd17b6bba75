// A small model of how the settings file is read, written apart from the INI store so that the
// fuzz targets can hold the store to the rules: lines stripped of blanks and control bytes at
// both ends, empty lines skipped, "[name]" starts a section, ";" a comment, the first "=" splits
// a key line, names match without ASCII case, the first match wins, matching quotes go.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tonebridge::fuzz {

struct TModelEntry {
  bool is_key = false;
  std::string name;   // keys: the name before the first "="
  std::string value;  // keys: the raw value after it
  std::string line;   // other entries: the line itself
};

struct TModelSection {
  std::string name;
  std::vector<TModelEntry> entries;
};

struct TModelIni {
  std::vector<std::string> preamble;
  std::vector<TModelSection> sections;
};

inline bool IsBlank(char c) {
  return static_cast<unsigned char>(c) <= ' ';
}

inline std::string_view ModelStrip(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

inline std::string Fold(std::string_view name) {
  std::string folded(name);
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return folded;
}

inline TModelIni ModelParse(std::string_view text) {
  TModelIni ini;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = ModelStrip(text.substr(start, end - start));
    start = end + 1;
    if (line.empty()) continue;
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      ini.sections.push_back({std::string(line.substr(1, line.size() - 2)), {}});
    } else if (ini.sections.empty()) {
      ini.preamble.emplace_back(line);
    } else {
      TModelEntry entry;
      const size_t equals = line.find('=');
      if (line.front() == ';' || equals == std::string_view::npos) {
        entry.line = line;
      } else {
        entry.is_key = true;
        entry.name = ModelStrip(line.substr(0, equals));
        entry.value = ModelStrip(line.substr(equals + 1));
      }
      ini.sections.back().entries.push_back(entry);
    }
  }
  return ini;
}

// The index of the first section named `section` (without case), or -1.
inline int FirstSection(const TModelIni& ini, std::string_view section) {
  for (size_t i = 0; i < ini.sections.size(); ++i) {
    if (Fold(ini.sections[i].name) == Fold(section)) return static_cast<int>(i);
  }
  return -1;
}

inline std::string ModelUnquote(std::string value) {
  if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0]) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

// The text a read gives for the key, quotes stripped; nullopt when the key is missing.
inline std::optional<std::string> ModelRead(const TModelIni& ini, std::string_view section,
                                            std::string_view key) {
  const int s = FirstSection(ini, section);
  if (s < 0) return std::nullopt;
  for (const TModelEntry& e : ini.sections[s].entries) {
    if (e.is_key && Fold(e.name) == Fold(key)) return ModelUnquote(e.value);
  }
  return std::nullopt;
}

// The text a written value reads back as: line breaks became blanks, the line was stripped,
// matching quotes go.
inline std::string ReadBack(std::string_view written) {
  std::string one_line(written);
  for (char& c : one_line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return ModelUnquote(std::string(ModelStrip(one_line)));
}

// The strict conversion into 32 bits: blanks and tabs, a sign, a base prefix ("$", "x", "X",
// "0x", "0X", "%", "&"), then at least one digit of the base and nothing else; the magnitude
// within 64 bits and taken modulo 2^64 with the sign; nullopt when that is not a 32-bit number.
inline std::optional<int32_t> ModelInteger(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  unsigned base = 10;
  const std::string_view rest = text.substr(i);
  if (rest.substr(0, 2) == "0x" || rest.substr(0, 2) == "0X") {
    base = 16;
    i += 2;
  } else if (!rest.empty() && (rest[0] == '$' || rest[0] == 'x' || rest[0] == 'X')) {
    base = 16;
    ++i;
  } else if (!rest.empty() && rest[0] == '%') {
    base = 2;
    ++i;
  } else if (!rest.empty() && rest[0] == '&') {
    base = 8;
    ++i;
  }
  if (i >= text.size()) return std::nullopt;
  unsigned __int128 magnitude = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    unsigned digit = 99;
    if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
    if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
    if (digit >= base) return std::nullopt;
    magnitude = magnitude * base + digit;
    if (magnitude > UINT64_MAX) return std::nullopt;
  }
  const uint64_t wrapped =
      negative ? 0 - static_cast<uint64_t>(magnitude) : static_cast<uint64_t>(magnitude);
  const auto value = static_cast<int64_t>(wrapped);
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(value);
}

}  // namespace tonebridge::fuzz
