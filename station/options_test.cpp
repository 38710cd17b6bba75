// The command line: what each option sets, and the mistakes that end the program with a usage
// message.
#include "station/options.h"

#include <gtest/gtest.h>

namespace tonebridge {
namespace {

using Args = std::vector<std::string>;

TEST(OptionsTest, ValuesInBothFormsAndTheHandOverToTheHeadlessLoop) {
  // Mixes the two ways of giving a value: --port and --speed use the equals sign, the others the
  // next argument, and both must end up as the same plain text.
  const TOptions options =
      ParseOptions({"--headless", "--config", "/tmp/a.cfg", "--port=6790", "--device",
                    "/dev/ttyACM0", "--speed=28", "--forward", "box:6789"});
  EXPECT_TRUE(options.headless);
  EXPECT_EQ(options.config, "/tmp/a.cfg");
  EXPECT_EQ(options.port, "6790");
  EXPECT_EQ(options.device, "/dev/ttyACM0");
  EXPECT_EQ(options.speed, "28");
  EXPECT_EQ(options.forward, "box:6789");
  // --headless itself is not handed on: the headless loop is headless anyway.
  EXPECT_EQ(OptionArguments(options),
            (Args{"--config", "/tmp/a.cfg", "--port", "6790", "--device", "/dev/ttyACM0", "--speed",
                  "28", "--forward", "box:6789"}));
  // Passes without --headless because --config is open to the window as well.
  EXPECT_EQ(ParseOptions({"--config="}).config, "") << "an empty value is still a value";
}

TEST(OptionsTest, HelpVersionAndTheWindowsOwnOption) {
  EXPECT_TRUE(ParseOptions({"--help"}).help);
  EXPECT_TRUE(ParseOptions({"-h"}).help);
  EXPECT_TRUE(ParseOptions({"--version"}).version);
  // --port alone would be refused here, since --headless is missing; --version lifts that check.
  EXPECT_TRUE(ParseOptions({"--port", "1", "--version"}).version);
  EXPECT_EQ(ParseOptions({"--config", "x.cfg"}).config, "x.cfg");
  EXPECT_FALSE(ParseOptions({}).headless);
}

TEST(OptionsTest, MistakesNameWhatIsWrong) {
  // Each row holds at least one argument, which the failure message below relies on when it prints
  // args[0].
  const std::pair<Args, std::string> cases[] = {
      {{"--bogus"}, "unrecognized option '--bogus'"},
      {{"-x"}, "unrecognized option '-x'"},
      {{"file.cfg"}, "unexpected argument 'file.cfg'"},
      {{"--", "file.cfg"}, "unexpected argument 'file.cfg'"},
      {{"--headless", "--port"}, "option '--port' requires an argument"},
      {{"--port", "6789"}, "option '--port' needs --headless"},
      {{"--forward=a:1"}, "option '--forward' needs --headless"},
  };
  for (const auto& [args, message] : cases) {
    try {
      ParseOptions(args);
      // Reached only when nothing was thrown. It records the failure without leaving the test, so
      // the remaining rows still run.
      ADD_FAILURE() << args[0] << " was accepted";
    } catch (const EUsageError& e) {
      // The message is a std::string, so this compares the text and not two pointers.
      EXPECT_EQ(e.what(), message);
    }
  }
}

}  // namespace
}  // namespace tonebridge
