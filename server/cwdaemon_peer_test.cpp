// The cwdaemon dialect beside the real Debian cwdaemon: the same requests go to both, and each
// must take or refuse them alike, and ask for the same reply bytes. The daemon runs on a free
// loopback port with no keying device and no sound; what it refuses it marks as an error in
// its output.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "server/cwdaemon_dialect.h"
#include "tests/support/cwdaemon_process.h"
#include "tests/support/loopback_udp.h"
#include "tests/support/temp_dir.h"

namespace tonebridge {
namespace {

using test_support::DaemonProcess;
using test_support::ReadFile;
constexpr size_t npos = std::string::npos;

// Keeps only the reply the dialect asks for.
class TReplyRecorder final : public TCwdaemonKeyer {
 public:
  void SetSpeed(uint16_t) override {}
  void StopSending() override {}
  void Reset() override {}
  void SendText(const std::string&, const std::optional<std::string>& reply) override {
    if (reply) {
      replies.push_back(*reply);
    } else if (asked_) {
      replies.push_back(*asked_);
    }
    asked_.reset();
  }
  void AskReply(const std::string& reply) override { asked_ = reply; }
  void SetTone(uint16_t) override {}
  void SetWeight(int8_t) override {}
  void SetPttDelay(uint16_t) override {}
  void SetPtt(bool) override {}
  void Tune(uint8_t) override {}
  std::vector<std::string> replies;

 private:
  std::optional<std::string> asked_;
};

std::string Esc(std::string_view rest) {
  return "\x1b" + std::string(rest);
}

class CwdaemonPeer : public testing::Test {
 protected:
  void SetUp() override {
    const std::string binary = test_support::FindCwdaemon();
    if (binary.empty()) GTEST_SKIP() << "cwdaemon is not installed";
    output_path_ = dir_.File("daemon.out");
    // The free port can be taken again before the daemon binds it; then another is tried.
    for (int attempt = 0; attempt < 3 && !daemon_; ++attempt) {
      port_ = test_support::FreeUdpPort();
      ASSERT_NE(port_, 0) << "no free UDP port";
      daemon_.emplace(binary, port_, output_path_, "d");
      ASSERT_TRUE(daemon_->started()) << "cannot start " << binary;
      if (!daemon_->WaitUntilListening(port_)) daemon_.reset();
    }
    ASSERT_TRUE(daemon_.has_value()) << "cwdaemon did not come up:\n" << ReadFile(output_path_);
  }

  // True when the daemon refuses `message`: its output between this request and an obsolete
  // request sent after it (which it always answers with a warning) holds an error.
  bool DaemonRefuses(const std::string& message) {
    peer_.SendTo(port_, message);
    peer_.SendTo(port_, Esc("9"));
    const size_t end = daemon_->WaitForOutput("obsolete request \"9\"", seen_);
    EXPECT_NE(end, npos) << "no answer to " << testing::PrintToString(message) << ":\n"
                         << daemon_->Output();
    if (end == npos) return false;
    const bool refused = daemon_->Output().substr(seen_, end - seen_).find(":EE:") != npos;
    seen_ = end;
    return refused;
  }

  test_support::TTempDir dir_;
  std::string output_path_;
  uint16_t port_ = 0;
  std::optional<DaemonProcess> daemon_;
  test_support::TLoopbackPeer peer_;
  size_t seen_ = 0;
};

bool WeRefuse(const std::string& message) {
  TReplyRecorder keyer;
  bool refused = false;
  InterpretCwdaemonMessage(message, keyer, [&](const std::string& line) {
    refused = refused || line.starts_with("Refused");
  });
  return refused;
}

TEST_F(CwdaemonPeer, TakesAndRefusesTheSameRequests) {
  const std::vector<std::string> requests = {
      Esc("24"),    Esc("23"),    Esc("260"),   Esc("261"),     Esc("2 20"), Esc("2\t20"),
      Esc("2+30"),  Esc("2020"),  Esc("220\n"), Esc("260\r\n"), Esc("220 "), Esc("220x"),
      Esc("20x14"), Esc("24.5"),  Esc("2"),     Esc("2-"),      Esc("30"),   Esc("3800"),
      Esc("34000"), Esc("34001"), Esc("3-1"),   Esc("3"),       Esc("7-50"), Esc("750"),
      Esc("751"),   Esc("7-51"),  Esc("7"),     Esc("d0"),      Esc("d50"),  Esc("d51"),
      Esc("d999"),  Esc("d-1"),   Esc("d"),     Esc("a1"),      Esc("a0"),   Esc("a2"),
      Esc("a"),     Esc("c0"),    Esc("c1"),    Esc("c11"),     Esc("c-1"),  Esc("c"),
      Esc("0"),     Esc("4"),
  };
  for (const std::string& request : requests) {
    EXPECT_EQ(WeRefuse(request), DaemonRefuses(request)) << testing::PrintToString(request);
  }
}

TEST_F(CwdaemonPeer, AsksForTheSameReplies) {
  // Each case: the messages in turn, then the reply the daemon sends once the text is keyed.
  const std::vector<std::vector<std::string>> cases = {
      {"e^x"},
      {"ab^"},
      {Esc("hcat"), "ee"},
      {Esc("h"), "t"},
  };
  for (const std::vector<std::string>& messages : cases) {
    TReplyRecorder ours;
    for (const std::string& message : messages) {
      InterpretCwdaemonMessage(message, ours, [](const std::string&) {});
      peer_.SendTo(port_, message);
    }
    uint16_t from = 0;
    const std::string reply = peer_.Receive(&from);
    ASSERT_EQ(ours.replies.size(), 1u) << testing::PrintToString(messages);
    EXPECT_EQ(ours.replies[0], reply) << testing::PrintToString(messages);
    EXPECT_EQ(from, port_) << "the daemon replies from its command port";
  }
}

}  // namespace
}  // namespace tonebridge
