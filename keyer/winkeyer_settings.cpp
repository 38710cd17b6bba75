/*
 * Turns the keyer's setting texts into the commands to send, the values the rest of the program
 * needs and log lines for what was refused. ParseKeyerSettings asks a TReader for one key after
 * another; an absent key and a refused one both come back as no value. A command is added when at
 * least one of its keys gave a value, so a register with no usable key is left as the keyer has
 * it. The order of the reads fixes the order of the commands and log lines.
 */
#include "keyer/winkeyer_settings.h"

#include <cstdlib>
#include <initializer_list>
#include <optional>

#include "platform/ini_store.h"
#include "platform/strict_int.h"

namespace tonebridge {
namespace {

// Ignores case for ASCII letters alone, whatever the locale. The sizes are compared first, so b[i]
// stays in range.
bool SameWord(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Reads the keys one by one; each value that cannot be used adds its log line.
class TReader {
 public:
  // Both arguments are kept by reference and must outlive the reader.
  TReader(const TKeyerSettingTexts& texts, std::vector<std::string>& log)
      : texts_(texts), log_(log) {}

  // The position of the key's text among `words`; none when the key is absent or its text is
  // not one of them (logged with `accepted`).
  std::optional<int> Word(std::string_view key, std::initializer_list<std::string_view> words,
                          std::string_view accepted) {
    const std::string* text = Find(key);
    if (text == nullptr) return std::nullopt;
    // The index is the result, and callers put it into register bits, so the order of `words` is
    // part of the meaning: "bug" as the fourth mode gives 3.
    int index = 0;
    for (const std::string_view word : words) {
      if (SameWord(*text, word)) return index;
      ++index;
    }
    Refuse(key, *text, accepted);
    return std::nullopt;
  }

  // What `parse` makes of the key's text; none when absent or not parsed (logged).
  template <typename Parse>
  auto Parsed(std::string_view key, Parse parse, std::string_view accepted)
      -> decltype(parse(std::string_view())) {
    const std::string* text = Find(key);
    if (text == nullptr) return std::nullopt;
    auto parsed = parse(*text);
    if (!parsed) Refuse(key, *text, accepted);
    return parsed;
  }

  std::optional<bool> YesNo(std::string_view key) {
    const std::optional<int> word = Word(key, {"no", "yes"}, "yes or no");
    if (!word) return std::nullopt;
    return *word == 1;
  }

  // The key's number within `min`..`max`; none when absent or not such a number (logged). A
  // text that is `off_word` gives 0.
  std::optional<int> Number(std::string_view key, int min, int max, std::string_view accepted,
                            std::string_view off_word = {}) {
    const std::string* text = Find(key);
    if (text == nullptr) return std::nullopt;
    // Tested before the range, so the 0 may lie outside `min`..`max`. Without the emptiness check
    // an empty text would match the default `off_word` and pass as 0.
    if (!off_word.empty() && SameWord(*text, off_word)) return 0;
    const std::optional<int64_t> number = TryStrToInt(*text);
    // The range is checked on the 64-bit number, so the cast below cannot wrap a huge one into
    // range.
    if (!number || *number < min || *number > max) {
      Refuse(key, *text, accepted);
      return std::nullopt;
    }
    return static_cast<int>(*number);
  }

 private:
  // A null pointer means the key is absent, which is not logged; a key with an empty text is still
  // found.
  const std::string* Find(std::string_view key) const {
    const auto found = texts_.find(key);
    return found == texts_.end() ? nullptr : &found->second;
  }

  void Refuse(std::string_view key, std::string_view text, std::string_view accepted) {
    log_.push_back("Keyer setting \"" + std::string(key) + " = " + std::string(text) +
                   "\" not used: " + std::string(key) + " takes " + std::string(accepted) +
                   CommentHint(text));
  }

  const TKeyerSettingTexts& texts_;
  std::vector<std::string>& log_;
};

}  // namespace

TKeyerSettings ParseKeyerSettings(const TKeyerSettingTexts& texts) {
  TKeyerSettings settings;
  TReader reader(texts, settings.log_lines);
  const auto send = [&settings](TWinKeyerCommand command) {
    settings.commands.push_back(std::move(command));
  };

  // Mode register: bit 7 paddle watchdog off (0: on), bit 6 paddle echo, bits 5-4 key mode,
  // bit 3 paddle swap, bit 2 serial echo, bit 1 autospace, bit 0 contest spacing.
  const std::optional<int> mode = reader.Word("mode", {"iambic-b", "iambic-a", "ultimatic", "bug"},
                                              "iambic-b, iambic-a, ultimatic or bug");
  const std::optional<bool> swap = reader.YesNo("swap_paddles");
  const std::optional<bool> autospace = reader.YesNo("autospace");
  const std::optional<bool> contest = reader.YesNo("contest_spacing");
  const std::optional<bool> on_air_log = reader.YesNo("on_air_log");
  const std::optional<bool> paddle_echo = reader.YesNo("paddle_echo");
  settings.hands.on_air_log = on_air_log.value_or(false);
  settings.hands.paddle_echo = paddle_echo.value_or(false);
  // These test whether a key gave a value, not whether it is true: "swap_paddles = no" alone still
  // sends the register, as 0.
  if (mode || swap || autospace || contest || on_air_log || paddle_echo) {
    // The register goes out whole, with 0 for the keys not given: iambic-a with autospace is 1 <<
    // 4 | 1 << 1, 0x12.
    send({winkeyer_command::kModeRegister,
          static_cast<uint8_t>(paddle_echo.value_or(false) << 6 | mode.value_or(0) << 4 |
                               swap.value_or(false) << 3 | on_air_log.value_or(false) << 2 |
                               autospace.value_or(false) << 1 | contest.value_or(false))});
  }

  // Pin configuration: bits 5-4 hang time, bits 3-2 key outputs, bit 1 sidetone, bit 0 PTT.
  const std::optional<bool> ptt = reader.YesNo("ptt");
  const std::optional<int> sidetone = reader.Word("sidetone", {"off", "on"}, "on or off");
  const std::optional<int> key_output =
      reader.Word("key_output", {"1", "2", "both"}, "1, 2 or both");
  const std::optional<int> hang = reader.Number("hang", 0, 3, "0 to 3");
  settings.pins.ptt = ptt.value_or(true);
  settings.pins.sidetone = sidetone.value_or(1) == 1;
  // The word's index plus one has a bit for each output: "1" gives 1, "2" gives 2, "both" gives 3.
  // Without the key it is output 1.
  settings.pins.key_output = static_cast<uint8_t>(key_output.value_or(0) + 1);
  settings.pins.hang = static_cast<uint8_t>(hang.value_or(0));
  // The pins are filled in even when nothing is sent; they then hold the defaults above.
  if (ptt || sidetone || key_output || hang) send(PinConfigurationCommand(settings.pins));

  if (const std::optional<int> hz = reader.Number("sidetone_hz", 400, 4000, "400 to 4000")) {
    send(SidetoneCommand(*hz));
  }
  if (const std::optional<int> weight = reader.Number("weight", 10, 90, "10 to 90")) {
    send(WeightCommand(*weight));
  }

  const std::optional<int> lead = reader.Number("ptt_lead_ms", 0, 2500, "0 to 2500");
  const std::optional<int> tail = reader.Number("ptt_tail_ms", 0, 2500, "0 to 2500");
  settings.ptt_tail_ms = tail.value_or(0);
  // One command carries both times, so the one not given goes as 0.
  if (lead || tail) {
    send(PttLeadTailCommand(lead.value_or(0), tail.value_or(0)));
    // True for an explicit "no" alone: an empty optional does not equal false.
    if (ptt == false) {
      const std::string keys = lead && tail ? "ptt_lead_ms and ptt_tail_ms have"
                               : lead       ? "ptt_lead_ms has"
                                            : "ptt_tail_ms has";
      settings.log_lines.push_back("Keyer setting " + keys +
                                   " no effect with ptt = no: the keyer keys no PTT");
    }
  }

  // "off" arrives as an optional holding 0, which counts as a value, so the command is sent with
  // 0; an absent key sends nothing.
  if (const std::optional<int> farnsworth =
          reader.Number("farnsworth", 10, 99, "off or 10 to 99", "off")) {
    send({winkeyer_command::kFarnsworth, static_cast<uint8_t>(*farnsworth)});
  }
  // The knob's range adds no command; it is handed to the caller in `hands`.
  settings.hands.knob = reader.Parsed("knob", ParseKnobRange,
                                      "MIN-MAX, 5 to 99 WPM and at most 31 apart, e.g. 10-40");
  return settings;
}

}  // namespace tonebridge
