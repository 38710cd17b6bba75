// The cwdaemon dialect's replies on a WinKeyer: when each goes, to whom, and what cancels it.
// The keyer is a recording line on a stepped clock whose status bytes the cases deliver; a
// status request 15 is answered with the status the case has set.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "keyer/uCWKeying.h"
#include "keyer/winkeyer_backend.h"
#include "server/command_server.h"
#include "server/cwdaemon_commands.h"
#include "server/cwdaemon_dialect.h"
#include "server/facade_keyer.h"
#include "server/sender_filter.h"
#include "tests/keyer/recording_serial_line.h"
#include "tests/support/fd_wait.h"
#include "tests/support/loopback_udp.h"

namespace tonebridge {
namespace {

using namespace std::chrono_literals;
using test_support::Bytes;
using test_support::TRecordingSerialLine;

constexpr uint8_t kIdle = 0xC0;
constexpr uint8_t kBusy = 0xC4;
constexpr uint8_t kXoffBusy = 0xC5;
constexpr uint8_t kStatusRequest = 0x15;

TSenderAddress Sender(const char* dotted, uint16_t port) {
  TSenderAddress address;
  ::inet_pton(AF_INET, dotted, &address.address);
  address.port = port;
  return address;
}
const TSenderAddress kA = Sender("192.0.2.1", 6789);
const TSenderAddress kB = Sender("192.0.2.2", 5000);

struct TStep {
  enum class Kind {
    kMessage,    // `text` from `from`
    kStatus,     // the keyer sends `status` unasked; it comes in two byte times later
    kStatusNow,  // the same, read at once
    kTravel,     // two byte times pass: the next byte of text goes
    kAnswer,     // from now on a status request is answered with `status`
    kNext,       // the front-end's loop runs the keyer's next timed work, then reads
    kWait,       // 150 ms pass: the loop runs the timed work due, then reads
    kLoseLine    // the keyer's line hangs up
  };
  Kind kind;
  std::string text;
  TSenderAddress from;
  uint8_t status = 0;
};

TStep Msg(std::string text, TSenderAddress from = kA) {
  return {TStep::Kind::kMessage, std::move(text), from};
}
TStep Status(uint8_t status) {
  return {TStep::Kind::kStatus, "", {}, status};
}
TStep StatusNow(uint8_t status) {
  return {TStep::Kind::kStatusNow, "", {}, status};
}
TStep Travel() {
  return {TStep::Kind::kTravel, "", {}};
}
TStep Answer(uint8_t status) {
  return {TStep::Kind::kAnswer, "", {}, status};
}
TStep Next() {
  return {TStep::Kind::kNext, "", {}};
}
TStep Wait() {
  return {TStep::Kind::kWait, "", {}};
}
TStep LoseLine() {
  return {TStep::Kind::kLoseLine, "", {}};
}

// A reply that went: after which step, the bytes, to whom.
struct TSent {
  size_t step;
  std::string bytes;
  TSenderAddress to;
  bool operator==(const TSent&) const = default;
};

void PrintTo(const TSent& sent, std::ostream* os) {
  char dotted[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &sent.to.address, dotted, sizeof dotted);
  *os << "after step " << sent.step << ": " << testing::PrintToString(sent.bytes) << " to "
      << dotted << ":" << sent.to.port;
}

std::string Esc(std::string_view rest) {
  return "\x1b" + std::string(rest);
}

class TReplyBench {
 public:
  TReplyBench() {
    auto line = std::make_unique<TRecordingSerialLine>();
    line_ = line.get();
    keyer_ = std::make_unique<TCWKeying>(std::move(line), line_->Time());
    keyer_->Device = "/dev/ttyUSB0";
    line_->Answer({0x00, 0x04, 0x14}, {0x14});
    line_->Answer({0x00, 0x02}, {23});
    keyer_->SetSpeed(24);
    keyer_->Open();
    EXPECT_TRUE(keyer_->Active);
    facade_ = std::make_unique<TFacadeKeyer>(*keyer_);
    commands_ = std::make_unique<TCwdaemonCommands>(*facade_, TCwdaemonStart{});
    commands_->SetReplies([this](const std::string& reply, const TSenderAddress& to) {
      sent_.push_back({step_, reply, to});
    });
    opened_ = line_->Written().size();
  }

  void Run(const std::vector<TStep>& steps) {
    for (step_ = 0; step_ < steps.size(); ++step_) Do(steps[step_]);
  }

  const std::vector<TSent>& Sent() const { return sent_; }
  // What went to the keyer after its open.
  Bytes Written() const {
    return Bytes(line_->Written().begin() + opened_, line_->Written().end());
  }

 private:
  // Time for the bytes written so far to reach the keyer and for its answers to come back.
  void LetBytesTravel() { line_->AdvanceTo(line_->Now() + 2 * TWinKeyerBackend::kByteTime); }

  void ReadKeyer() {
    LetBytesTravel();
    keyer_->ReadNow();
  }

  void Do(const TStep& step) {
    switch (step.kind) {
      case TStep::Kind::kMessage:
        commands_->SetSender(step.from);
        InterpretCwdaemonMessage(step.text, *commands_, [](const std::string&) {});
        return;
      case TStep::Kind::kStatus:
        line_->Deliver({step.status});
        ReadKeyer();
        return;
      case TStep::Kind::kStatusNow:
        line_->Deliver({step.status});
        keyer_->ReadNow();
        return;
      case TStep::Kind::kTravel:
        ReadKeyer();
        return;
      case TStep::Kind::kAnswer:
        line_->ClearAnswers();
        line_->Answer({kStatusRequest}, {step.status});
        return;
      case TStep::Kind::kNext:
        if (const std::optional<KeyerClock::time_point> due = keyer_->Deadline()) {
          line_->AdvanceTo(std::max(*due, line_->Now()));
          keyer_->Tick();
          ReadKeyer();
        }
        return;
      case TStep::Kind::kWait:
        line_->AdvanceTo(line_->Now() + 150ms);
        keyer_->Tick();
        ReadKeyer();
        return;
      case TStep::Kind::kLoseLine:
        line_->HangUp();
        keyer_->ReadNow();
        return;
    }
  }

  TRecordingSerialLine* line_;  // owned by the keyer
  std::unique_ptr<TCWKeying> keyer_;
  std::unique_ptr<TFacadeKeyer> facade_;
  std::unique_ptr<TCwdaemonCommands> commands_;
  size_t opened_ = 0;
  size_t step_ = 0;
  std::vector<TSent> sent_;
};

struct TReplyCase {
  const char* name;
  std::vector<TStep> steps;
  std::vector<TSent> sent;
  Bytes written;  // to the keyer, after its open
};

TEST(CwdaemonReplies, GoOnceWhenTheKeyerHasFinishedTheText) {
  const std::vector<TReplyCase> cases = {
      {"ESC h: after the next text, once the keyer is no longer busy",
       {Msg(Esc("hcat")), Msg("ee"), Travel(), Status(kBusy), Status(kIdle), Status(kIdle)},
       {{4, "hcat\r\n", kA}},
       {'E', 'E'}},
      {"'^': the text before it, once keyed",
       {Msg("e^x"), Status(kBusy), Status(kIdle)},
       {{2, "e\r\n", kA}},
       {'E'}},
      {"not busy while text still waits here: not yet",
       {Msg("eee^"), Status(kBusy), Status(kIdle), Status(kBusy), Status(kIdle)},
       {{4, "eee\r\n", kA}},
       {'E', 'E', 'E'}},
      {"a not-busy that may have left before the last byte arrived tells nothing",
       {Msg("e"), Status(kBusy), Msg("t^"), StatusNow(kIdle), Status(kBusy), Status(kIdle)},
       {{5, "t\r\n", kA}},
       {'E', 'T'}},
      {"a keyer that says nothing is asked, and its not-busy answer ends the text",
       {Answer(kIdle), Msg("e^"), Next()},
       {{2, "e\r\n", kA}},
       {'E', kStatusRequest}},
      {"not busy without busy before: asked; a busy answer waits for the not-busy",
       {Answer(kBusy), Msg("e^"), Status(kIdle), Next(), Status(kIdle)},
       {{4, "e\r\n", kA}},
       {'E', kStatusRequest}},
      {"a keyer busy when the last byte went will say when it is done: not asked",
       {Answer(kBusy), Msg("ee^"), Status(kBusy), Wait(), Status(kIdle)},
       {{4, "ee\r\n", kA}},
       {'E', 'E'}},
      {"held by XOFF: the text is not done until it has gone and been keyed",
       {Status(kXoffBusy), Msg("e^"), Status(kIdle), Status(kBusy), Status(kIdle)},
       {{4, "e\r\n", kA}},
       {'E'}},
      {"asked while text is keyed: goes when that text ends",
       {Msg("ee"), Travel(), Status(kBusy), Msg(Esc("hcat")), Status(kIdle)},
       {{4, "hcat\r\n", kA}},
       {'E', 'E'}},
      {"asked while idle: waits for the next text",
       {Msg("e"), Status(kBusy), Status(kIdle), Msg(Esc("hcat")), Status(kIdle), Msg("t"),
        Status(kBusy), Status(kIdle)},
       {{7, "hcat\r\n", kA}},
       {'E', 'T'}},
      {"two asked: the last one, to its sender",
       {Msg(Esc("hone"), kA), Msg(Esc("htwo"), kB), Msg("e", kA), Status(kBusy), Status(kIdle)},
       {{4, "htwo\r\n", kB}},
       {'E'}},
      {"'^' replaces an ESC h, and goes to the sender of the text",
       {Msg(Esc("hcat"), kA), Msg("ee^", kB), Status(kBusy), Status(kIdle)},
       {{3, "ee\r\n", kB}},
       {'E', 'E'}},
      {"'^' with nothing to key: the reply waits for the next text",
       {Msg("^"), Msg("#"), Msg("e"), Status(kBusy), Status(kIdle)},
       {{4, "\r\n", kA}},
       {'E'}},
      {"abort: \"break\" at once, to the sender that asked, and nothing after",
       {Msg(Esc("hcat"), kA), Msg("eee"), Status(kBusy), Msg(Esc("4"), kB), Status(kIdle), Msg("e"),
        Status(kBusy), Status(kIdle)},
       {{3, "break\r\n", kA}},
       {'E', 'E', 0x0A, 'E'}},
      {"abort with no reply waiting: nothing",
       {Msg("eee"), Status(kBusy), Msg(Esc("4")), Status(kIdle)},
       {},
       {'E', 'E', 0x0A}},
      {"asked after an abort: waits for the next text, not for the aborted one",
       {Msg("eee"), Status(kBusy), Msg(Esc("4")), Msg(Esc("hcat")), Status(kIdle), Msg("t"),
        Status(kBusy), Status(kIdle)},
       {{7, "hcat\r\n", kA}},
       {'E', 'E', 0x0A, 'T'}},
      {"reset: dropped without a word, as cwdaemon does; the text is stopped",
       {Msg(Esc("hcat")), Msg("eee"), Status(kBusy), Msg(Esc("0")), Status(kIdle), Msg("e"),
        Status(kBusy), Status(kIdle)},
       {},
       {'E', 'E', 0x0A, 0x02, 24, 'E'}},
      {"after an abort the keyer is idle: a late not-busy it sent for the clear buffer does "
       "not end the next text, the keyer is asked",
       {Msg("eee"), Status(kBusy), Msg(Esc("0")), Msg("e^"), Next(), Travel(), Status(kIdle),
        Answer(kBusy), Next(), Status(kBusy), Status(kIdle)},
       {{10, "e\r\n", kA}},
       {'E', 'E', 0x0A, 0x02, 24, 'E', kStatusRequest}},
      {"no reply asked: the keyer is never asked",
       {Answer(kIdle), Msg("e"), Status(kBusy), Status(kIdle), Next()},
       {},
       {'E'}},
  };
  for (const TReplyCase& c : cases) {
    SCOPED_TRACE(c.name);
    TReplyBench bench;
    bench.Run(c.steps);
    EXPECT_EQ(bench.Sent(), c.sent);
    EXPECT_EQ(bench.Written(), c.written);
  }
}

TEST(CwdaemonReplies, ALostLineDropsTheReply) {
  TReplyBench bench;
  bench.Run({Msg(Esc("hcat")), Msg("e"), Status(kBusy), LoseLine(), Msg(Esc("4"))});
  EXPECT_EQ(bench.Sent(), std::vector<TSent>{});
  EXPECT_EQ(bench.Written(), Bytes{'E'});
}

// The command server in the cwdaemon dialect on a recording keyer: the sender's address comes
// with the datagram, and the reply goes back from the listening socket to an allowed sender.
class CwdaemonServerReplies : public testing::Test {
 protected:
  void SetUp() override {
    auto line = std::make_unique<TRecordingSerialLine>();
    line_ = line.get();
    keyer_ = std::make_unique<TCWKeying>(std::move(line), line_->Time());
    keyer_->Device = "/dev/ttyUSB0";
    line_->Answer({0x00, 0x04, 0x14}, {0x14});
    line_->Answer({0x00, 0x02}, {23});
    keyer_->Open();
    ASSERT_TRUE(keyer_->Active);
    server_ =
        std::make_unique<TCommandServer>(std::make_unique<TFacadeKeyer>(*keyer_),
                                         [this](const std::string& line) { log_.push_back(line); });
    ASSERT_TRUE(server_->Start("0", "127.0.0.1").Ok());
    server_->SetDialect(TDialect::kCwdaemon);
  }

  void Receive(const std::string& message) {
    client_.SendTo(server_->Port(), message);
    ASSERT_TRUE(test_support::WaitForEvents(server_->Handle(), POLLIN));
    ASSERT_TRUE(server_->ReadNow().Ok());
  }

  void Key() {
    for (const uint8_t status : {kBusy, kIdle}) {
      line_->AdvanceTo(line_->Now() + 2 * TWinKeyerBackend::kByteTime);
      line_->Deliver({status});
      keyer_->ReadNow();
    }
  }

  TRecordingSerialLine* line_ = nullptr;  // owned by the keyer
  std::vector<std::string> log_;
  std::unique_ptr<TCWKeying> keyer_;
  std::unique_ptr<TCommandServer> server_;
  test_support::TLoopbackPeer client_;
};

TEST_F(CwdaemonServerReplies, ToTheSenderFromTheCommandPortAndOnlyWhenAllowed) {
  // Allowed when it asked, no longer when the reply is due: nothing goes.
  Receive(Esc("hfirst"));
  server_->SetAllowed(TAllowList::Parse("192.0.2.0/24"));
  server_->Interpret("e");
  Key();
  // Asked with the datagram's own address, and allowed: the reply goes.
  server_->SetAllowed(TAllowList::Parse("127.0.0.1"));
  Receive(Esc("hsecond"));
  Receive("t");
  Key();
  // The replies so far are all there: a send on loopback is delivered in the call.
  std::vector<std::string> got;
  while (const std::optional<test_support::TDatagram> datagram = client_.Next(0)) {
    got.push_back(datagram->bytes);
    EXPECT_EQ(datagram->source_port, server_->Port());
  }
  EXPECT_EQ(got, std::vector<std::string>{"hsecond\r\n"});
}

// A reply to an address with no route back, as the system refuses it (ENETUNREACH): the
// datagram to the loopback client is not sent.
ssize_t UnreachableSendTo(int, const void*, size_t, int, const sockaddr*, socklen_t) {
  errno = ENETUNREACH;
  return -1;
}

TEST_F(CwdaemonServerReplies, AReplyThatCannotGoLeavesTheServerListening) {
  TCommandServer::Clock::time_point now{};
  server_->SetClock([&now] { return now; });
  server_->SocketCalls().SendTo = UnreachableSendTo;
  const std::string line = "Reply to 127.0.0.1 not sent: Send error [101]: Network is unreachable";
  // Each reply fails; the server still reads the next message, and tells the failure once a
  // minute for this destination.
  const std::pair<std::chrono::seconds, size_t> rounds[] = {{0s, 1}, {59s, 1}, {1s, 2}};
  for (const auto& [passed, lines] : rounds) {
    now += passed;
    ASSERT_NO_FATAL_FAILURE(Receive(Esc("hlost")));
    ASSERT_NO_FATAL_FAILURE(Receive("e"));
    Key();
    ASSERT_TRUE(server_->Running());
    EXPECT_EQ(std::count(log_.begin(), log_.end(), line), static_cast<ptrdiff_t>(lines));
  }
  // The route is back: the next reply goes from the same socket.
  server_->SocketCalls().SendTo = ::sendto;
  ASSERT_NO_FATAL_FAILURE(Receive(Esc("hback")));
  ASSERT_NO_FATAL_FAILURE(Receive("t"));
  Key();
  std::vector<std::string> got;
  while (const std::optional<test_support::TDatagram> datagram = client_.Next(0)) {
    got.push_back(datagram->bytes);
    EXPECT_EQ(datagram->source_port, server_->Port());
  }
  EXPECT_EQ(got, std::vector<std::string>{"hback\r\n"});
}

TEST_F(CwdaemonServerReplies, NoneInTheSpecifiedDialect) {
  server_->SetDialect(TDialect::kTonebridge);
  Receive(Esc("hcat"));
  Receive("e^");
  Key();
  server_->SetDialect(TDialect::kCwdaemon);
  Receive(Esc("hsentinel"));
  Receive("t");
  Key();
  std::vector<std::string> got;
  while (const std::optional<test_support::TDatagram> datagram = client_.Next(0)) {
    got.push_back(datagram->bytes);
  }
  EXPECT_EQ(got, std::vector<std::string>{"hsentinel\r\n"});
}

}  // namespace
}  // namespace tonebridge
