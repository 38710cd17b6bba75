// The INI store, in memory: fuzzed file text read, a sequence of writes made, the text they
// leave read again. The store reads what a model of the reading rules reads; every written key
// reads back as written (line breaks as blanks, stripped, quotes gone, an empty value removes
// it); the text after the writes is, line for line, what a model of the writing rules leaves
// (other keys, sections and comments where they stood, new keys at the end of their section,
// new sections at the end); the writes made one by one leave the same text as one batch.
//
// Input: the file text up to the first NUL byte, then writes separated by NUL bytes, each
// "section" 0x01 "key" 0x01 "value". Names are made ones the store can write (the program's
// own are plain words): no line breaks, and a key without "=", blanks at its ends, or a leading
// ";" or "[".
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/check.h"
#include "fuzz/ini_model.h"
#include "platform/ini_store.h"

namespace tonebridge::fuzz {
namespace {

constexpr size_t kMaxWrites = 24;
constexpr const char* kMissing = "\x01missing";

struct TWrite {
  std::string section;
  std::string key;
  std::string value;
};

std::string SectionName(std::string_view raw) {
  std::string name(raw);
  for (char& c : name) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return name;
}

std::string KeyName(std::string_view raw) {
  std::string name(ModelStrip(raw));
  for (char& c : name) {
    if (c == '\n' || c == '\r' || c == '=') c = '_';
  }
  name = std::string(ModelStrip(name));
  if (name.empty() || name[0] == ';' || name[0] == '[') name = "k" + name;
  return name;
}

std::vector<TWrite> DecodeWrites(std::string_view rest) {
  std::vector<TWrite> writes;
  while (!rest.empty() && writes.size() < kMaxWrites) {
    const size_t end = rest.find('\0');
    std::string_view record = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const size_t first = record.find('\x01');
    const size_t second = first == std::string_view::npos ? first : record.find('\x01', first + 1);
    TWrite w;
    w.section = SectionName(record.substr(0, first));
    if (first != std::string_view::npos) {
      w.key = KeyName(record.substr(first + 1, second - first - 1));
      if (second != std::string_view::npos) w.value = record.substr(second + 1);
    } else {
      w.key = KeyName("");
    }
    writes.push_back(std::move(w));
  }
  return writes;
}

using TKeyId = std::pair<std::string, std::string>;  // folded section and key

TKeyId Id(std::string_view section, std::string_view key) {
  return {Fold(section), Fold(key)};
}

void CheckRead(const TIniStore& store, const std::string& section, const std::string& key,
               const std::string& want, const char* what) {
  const std::string got = store.ReadString(section, key, kMissing);
  if (got != want) Mismatch(what, section + "/" + key + " = " + got, want);
}

// A write as the rules say it: an empty value removes every key of that name from the first
// section of that name; another value replaces the first such key's value where it stands, or
// is appended at the end of that section, which is made at the end when missing.
void ModelWrite(TModelIni& ini, const TWrite& w) {
  int s = FirstSection(ini, w.section);
  if (w.value.empty()) {
    if (s < 0) return;
    std::erase_if(ini.sections[s].entries,
                  [&](const TModelEntry& e) { return e.is_key && Fold(e.name) == Fold(w.key); });
    return;
  }
  // As the line is read back: line breaks were written as blanks, and the line is stripped.
  std::string value = w.value;
  for (char& c : value) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  value = std::string(ModelStrip(value));
  if (s < 0) {
    ini.sections.push_back({w.section, {}});
    s = static_cast<int>(ini.sections.size()) - 1;
  }
  for (TModelEntry& e : ini.sections[s].entries) {
    if (e.is_key && Fold(e.name) == Fold(w.key)) {
      e.value = value;
      return;
    }
  }
  TModelEntry entry;
  entry.is_key = true;
  entry.name = w.key;
  entry.value = value;
  ini.sections[s].entries.push_back(entry);
}

// Every line of the structure, one per line, to compare and show.
std::string Dump(const TModelIni& ini) {
  std::string text;
  for (const std::string& line : ini.preamble) text += "pre  " + line + "\n";
  for (const TModelSection& s : ini.sections) {
    text += "sect " + s.name + "\n";
    for (const TModelEntry& e : s.entries) {
      text += e.is_key ? "key  " + e.name + " = " + e.value + "\n" : "line " + e.line + "\n";
    }
  }
  return text;
}

void Check(std::string_view text, const std::vector<TWrite>& writes) {
  const TIniStore before = TIniStore::FromText("/nonexistent/fuzz.cfg", text);
  const TModelIni model_before = ModelParse(text);

  // The text a store writes reads back as the same store.
  const std::string before_text = before.Text();
  if (TIniStore::FromText("", before_text).Text() != before_text) {
    Mismatch("text of a re-read text", TIniStore::FromText("", before_text).Text(), before_text);
  }
  // The store reads what the model reads, for every key the file holds.
  for (const TModelSection& s : model_before.sections) {
    for (const TModelEntry& e : s.entries) {
      if (!e.is_key) continue;
      const std::optional<std::string> want = ModelRead(model_before, s.name, e.name);
      CheckRead(before, s.name, e.name, want.value_or(kMissing), "read of the file as given");
    }
  }

  TIniBatch batch;
  TIniStore one_by_one = before;
  std::map<TKeyId, std::string> last;  // the value each key was last written with
  std::map<TKeyId, TWrite> spelling;   // the spelling of its last write
  for (const TWrite& w : writes) {
    batch.WriteString(w.section, w.key, w.value);
    TIniBatch single;
    single.WriteString(w.section, w.key, w.value);
    one_by_one = one_by_one.Applied(single);
    last[Id(w.section, w.key)] = w.value;
    spelling[Id(w.section, w.key)] = w;
  }
  const std::string after_text = before.Applied(batch).Text();
  if (one_by_one.Text() != after_text)
    Mismatch("batch against one by one", after_text, one_by_one.Text());
  if (before.Text() != before_text)
    Mismatch("store applied to changed", before.Text(), before_text);

  const TIniStore after = TIniStore::FromText("", after_text);

  // Every written key reads back as written.
  for (const auto& [id, value] : last) {
    const TWrite& w = spelling.at(id);
    CheckRead(after, w.section, w.key, value.empty() ? kMissing : ReadBack(value), "written key");
  }

  // Everything else stays where it stood: the lines before the first section, every section in
  // its place with its comments, other lines and keys in order; new keys at the end of their
  // section, new sections at the end.
  TModelIni want = ModelParse(text);
  for (const TWrite& w : writes) ModelWrite(want, w);
  const std::string got_dump = Dump(ModelParse(after_text));
  const std::string want_dump = Dump(want);
  if (got_dump != want_dump) Mismatch("file after the writes", got_dump, want_dump);
}

}  // namespace
}  // namespace tonebridge::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  const std::string_view text = input.substr(0, nul);
  const std::string_view rest =
      nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);
  tonebridge::fuzz::Check(text, tonebridge::fuzz::DecodeWrites(rest));
  return 0;
}
