// The cwdaemon dialect beside the real Debian cwdaemon: the same requests go to both, and each
// must take or refuse them alike, and ask for the same reply bytes. The daemon runs on a free
// loopback port with no keying device and no sound; what it refuses it marks as an error in
// its output.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "keyer/keyer_loop.h"
#include "keyer/uCWKeying.h"
#include "keyer/winkeyer_backend.h"
#include "platform/loop_contract.h"
#include "server/command_server.h"
#include "server/cwdaemon_dialect.h"
#include "server/facade_keyer.h"
#include "tests/keyer/recording_serial_line.h"
#include "tests/keyer/winkeyer_test_fixture.h"
#include "tests/support/cwdaemon_process.h"
#include "tests/support/fd_wait.h"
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
  void StopSending(TReplyOnStop) override {}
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

// What one client got back: which client, the bytes, and whether they came from the port the
// messages went to.
struct TGot {
  char client;
  std::string bytes;
  bool from_command_port;
  bool operator==(const TGot&) const = default;
};

void PrintTo(const TGot& got, std::ostream* os) {
  *os << got.client << " got " << testing::PrintToString(got.bytes)
      << (got.from_command_port ? " from the command port" : " from another port");
}

// One message from one of two clients.
struct TFrom {
  char client;
  std::string message;
};

// Tonebridge's command server in the cwdaemon dialect, on a WinKeyer whose line records and
// whose status bytes the test delivers.
class TTonebridgeReplier {
 public:
  TTonebridgeReplier() {
    auto line = std::make_unique<test_support::TRecordingSerialLine>();
    line_ = line.get();
    keyer_ = std::make_unique<TCWKeying>(std::move(line), line_->Time());
    keyer_->Device = "/dev/ttyUSB0";
    line_->Answer({0x00, 0x04, 0x14}, {0x14});
    line_->Answer({0x00, 0x02}, {23});
    keyer_->SetSpeed(24);
    keyer_->Open();
    EXPECT_TRUE(keyer_->Active);
    server_ = std::make_unique<TCommandServer>(std::make_unique<TFacadeKeyer>(*keyer_),
                                               [](const std::string&) {});
    EXPECT_TRUE(server_->Start("0", "127.0.0.1").Ok());
    server_->SetDialect(TDialect::kCwdaemon);
  }

  uint16_t Port() const { return server_->Port(); }

  // Reads the one datagram a client has just sent.
  void Take() {
    ASSERT_TRUE(test_support::WaitForEvents(server_->Handle(), POLLIN));
    ASSERT_TRUE(server_->ReadNow().Ok());
  }

  // The keyer keys what it was given: busy, then not busy.
  void Key() {
    for (const uint8_t status : {0xC4, 0xC0}) {
      line_->AdvanceTo(line_->Now() + 2 * TWinKeyerBackend::kByteTime);
      line_->Deliver({status});
      keyer_->ReadNow();
    }
  }

 private:
  test_support::TRecordingSerialLine* line_;  // owned by the keyer
  std::unique_ptr<TCWKeying> keyer_;
  std::unique_ptr<TCommandServer> server_;
};

// Everything two clients have been sent so far (none of it still on its way).
std::vector<TGot> Drain(const test_support::TLoopbackPeer& a, const test_support::TLoopbackPeer& b,
                        uint16_t command_port) {
  std::vector<TGot> got;
  for (const auto& [name, peer] : {std::pair{'A', &a}, std::pair{'B', &b}}) {
    while (const std::optional<test_support::TDatagram> datagram = peer->Next(0)) {
      got.push_back({name, datagram->bytes, datagram->source_port == command_port});
    }
  }
  return got;
}

TEST_F(CwdaemonPeer, RepliesTheSameBytesToTheSameClientFromTheCommandPort) {
  // Each case ends with exactly one reply from the daemon.
  const std::vector<std::vector<TFrom>> cases = {
      {{'A', "e^x"}},
      {{'A', Esc("hcat")}, {'A', "ee"}},
      {{'A', Esc("h")}, {'A', "e"}},
      {{'A', Esc("hone")}, {'B', Esc("htwo")}, {'A', "e"}},
      {{'A', Esc("hcat")}, {'B', "ee^"}},
      {{'A', Esc("hcat")}, {'B', "e"}},
      {{'A', Esc("hcat")}, {'A', "^"}, {'A', "e"}},
      {{'A', Esc("hcat")}, {'A', "#"}, {'A', "e"}},
      {{'A', Esc("hcat")}, {'B', Esc("4")}},
      // Asked while a text is being keyed: the reply goes when that text is over.
      {{'A', "ee"}, {'A', Esc("hcat")}},
  };
  const test_support::TLoopbackPeer& a = peer_;
  const test_support::TLoopbackPeer b;
  for (const std::vector<TFrom>& messages : cases) {
    std::string name;
    for (const TFrom& from : messages) name += from.client + testing::PrintToString(from.message);
    SCOPED_TRACE(name);

    for (const TFrom& from : messages) (from.client == 'A' ? a : b).SendTo(port_, from.message);
    pollfd either[] = {{a.fd(), POLLIN, 0}, {b.fd(), POLLIN, 0}};
    ASSERT_GT(::poll(either, 2, test_support::kWaitMs), 0) << "no reply from the daemon";
    const std::vector<TGot> daemon = Drain(a, b, port_);

    TTonebridgeReplier ours;
    for (const TFrom& from : messages) {
      (from.client == 'A' ? a : b).SendTo(ours.Port(), from.message);
      ASSERT_NO_FATAL_FAILURE(ours.Take());
    }
    ours.Key();
    EXPECT_EQ(Drain(a, b, ours.Port()), daemon);
  }
}

TEST_F(CwdaemonPeer, ForwardedItsRepliesReachTheClientThatAsked) {
  TCWKeying keyer;
  keyer.KeyType = ktCWdaemon;
  keyer.Device = "127.0.0.1";
  keyer.Port = std::to_string(port_);
  keyer.Open();
  ASSERT_TRUE(keyer.Active);
  TCommandServer server(std::make_unique<TFacadeKeyer>(keyer), [](const std::string&) {});
  ASSERT_TRUE(server.Start("0", "127.0.0.1").Ok());
  server.SetDialect(TDialect::kCwdaemon);
  const test_support::TLoopbackPeer b;
  for (const TFrom& from : {TFrom{'A', Esc("hcat")}, TFrom{'B', "e"}}) {
    (from.client == 'A' ? peer_ : b).SendTo(server.Port(), from.message);
    ASSERT_TRUE(test_support::WaitForEvents(server.Handle(), POLLIN));
    ASSERT_TRUE(server.ReadNow().Ok());
  }
  // The daemon's reply comes back to the forwarding socket, and goes on.
  ASSERT_TRUE(test_support::WaitForEvents(keyer.Handle(), POLLIN));
  keyer.ReadNow();
  EXPECT_EQ(Drain(peer_, b, server.Port()), (std::vector<TGot>{{'A', "hcat\r\n", true}}));
}

// A logger's stop key (a reset) one second into a long text, then a short text that asks for
// its reply: the rest of the long text is dropped, so the reply comes within 2 s of the reset,
// from the daemon and from Tonebridge on a keyer that keys in real time. Without the drop the
// long text would take another 19 s at 12 WPM.
using Clock = std::chrono::steady_clock;
constexpr auto kAfterTheReset = std::chrono::seconds(2);
constexpr int kReplyWaitMs = 6000;  // beyond the bound, well short of the long text's end
const std::string kLongText = "paris paris paris paris";

TEST_F(CwdaemonPeer, AResetDropsALongTextAndTheNextReplyComesSoon) {
  const test_support::TLoopbackPeer client;
  client.SendTo(port_, Esc("212"));
  client.SendTo(port_, kLongText);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const Clock::time_point reset = Clock::now();
  client.SendTo(port_, Esc("0"));
  client.SendTo(port_, "e^");
  const std::optional<test_support::TDatagram> reply = client.Next(kReplyWaitMs);
  const Clock::duration took = Clock::now() - reset;
  ASSERT_TRUE(reply.has_value()) << "no reply from the daemon";
  EXPECT_EQ(reply->bytes, "e\r\n");
  EXPECT_LE(took, kAfterTheReset);

  // Tonebridge on the simulated keyer: bytes at 1200 baud, Morse at its real speed, status
  // bytes as the keyer sends them.
  WinKeyerSimOptions options;
  options.realistic = true;
  WinKeyerSim sim(options);
  ASSERT_TRUE(sim.Ok()) << sim.Error();
  TCWKeying keyer(std::make_unique<TSerialPort>(), SimulatorTime(sim));
  keyer.Device = sim.SlavePath();
  keyer.SetSpeed(24);
  keyer.Open();
  ASSERT_TRUE(keyer.Active);
  TCommandServer server(std::make_unique<TFacadeKeyer>(keyer), [](const std::string&) {});
  ASSERT_TRUE(server.Start("0", "127.0.0.1").Ok());
  server.SetDialect(TDialect::kCwdaemon);
  TLoopContract loop;
  loop.AddDescriptor([&] { return server.Handle(); }, [&] { (void)server.ReadNow(); });
  AddKeyerToLoop(loop, keyer);
  // The front-end's loop until `until`, or until a datagram has come for the client.
  std::optional<test_support::TDatagram> ours;
  const auto run = [&](Clock::time_point until) {
    while (!ours && Clock::now() < until) {
      PollOnce(loop, std::chrono::milliseconds(20));
      ours = client.Next(0);
    }
  };
  client.SendTo(server.Port(), Esc("212"));
  client.SendTo(server.Port(), kLongText);
  run(Clock::now() + std::chrono::seconds(1));
  ASSERT_FALSE(ours.has_value());
  ASSERT_NE(sim.Status() & kWinKeyerBusy, 0) << "the long text is being keyed";
  const Clock::time_point our_reset = Clock::now();
  client.SendTo(server.Port(), Esc("0"));
  client.SendTo(server.Port(), "e^");
  run(our_reset + std::chrono::milliseconds(kReplyWaitMs));
  const Clock::duration our_took = Clock::now() - our_reset;
  ASSERT_TRUE(ours.has_value()) << "no reply from Tonebridge; keyed: " << sim.KeyedText();
  EXPECT_EQ(ours->bytes, "e\r\n");
  EXPECT_LE(our_took, kAfterTheReset);
  EXPECT_TRUE(sim.KeyedText().ends_with("E")) << sim.KeyedText();
  EXPECT_EQ(sim.KeyedText().find("PARIS"), std::string::npos) << "the long text was dropped";
}

}  // namespace
}  // namespace tonebridge
