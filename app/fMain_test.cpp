// The window's layout, start, and the keyer group against the simulated WinKeyer.
#include "app/fMain.h"

#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QStatusBar>
#include <QTest>
#include <QTextDocumentFragment>
#include <optional>

#include "keyer/uCWKeying.h"
#include "server/command_server.h"
#include "tests/app/window_fixture.h"
#include "tonebridge_version.h"
#include "tools/winkeyer_sim/winkeyer_sim.h"

namespace tonebridge {
namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// What the simulator is expected to receive first on an open. Tests append speed commands to it as
// 0x02 followed by one speed byte, so their expected streams grow piece by piece.
const Bytes kOpenExchange = {0x0D, 0x0D, 0x0D, 0x00, 0x04, 0x14, 0x00, 0x02};
// Follows the message about the rejected text. The checks compare the whole dialog text, so the
// blank line and both button hints must match exactly.
const std::string kDialogTail =
    "\n\nPress OK to ignore and risk data corruption.\nPress Cancel to kill the program.";

// Joins the parts in argument order, because the simulator's received bytes are compared as one
// sequence. An empty part adds nothing, which lets a caller leave out an optional prefix.
Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Pins the built-in defaults that apply when no settings are stored. The server and the keyer must
// both stay closed until a button is clicked, and showing the window must not create the settings
// file.
TEST_F(WindowTest, FirstStartWithoutSettingsFile) {
  TfrmMain& w = Show();
  EXPECT_EQ(w.pos(), QPoint(10, 10));
  EXPECT_EQ(w.size(), QSize(382, 487));
  EXPECT_EQ(w.edtSpeed->text(), "32");
  EXPECT_EQ(w.edtPort->text(), "6789");
  EXPECT_EQ(w.edtDev->text(), "/dev/ttyUSB0");
  EXPECT_EQ(w.windowTitle(), "Tonebridge");
  EXPECT_EQ(w.focusWidget(), w.edtPort);
  EXPECT_EQ(w.btnServer->text(), "Start server");
  EXPECT_EQ(w.lblInfo->text(), "Server is stopped");
  EXPECT_EQ(w.btnOpenKeyer->text(), "Open keyer");
  EXPECT_EQ(w.lblCWInfo->text(), "Keyer is offline");
  EXPECT_FALSE(w.ServerRunning);
  EXPECT_FALSE(w.KeyerOpen);
  ASSERT_TRUE(w.CWKeyer);
  EXPECT_EQ(w.CWKeyer->KeyType, ktWinKeyer);
  EXPECT_TRUE(w.CWKeyer->DebugMode);
  EXPECT_FALSE(w.CWKeyer->Active);
  ASSERT_TRUE(w.udp);
  EXPECT_FALSE(w.udp->Running()) << "nothing is opened at start";
  EXPECT_TRUE(Log().empty());
  EXPECT_FALSE(std::filesystem::exists(settings_)) << "showing writes nothing";
}

TEST_F(WindowTest, SavedSettingsAreAppliedBeforeTheWindowShows) {
  // The file mixes the forms the reader has to accept: section and key names in differing case, a
  // $ prefix for hexadecimal ($258 is 2*256 + 5*16 + 8 = 600), a quoted value, a blank before a
  // number and a negative position.
  WriteFile(settings_,
            "[main]\nWIDTH=500\nheight=$258\ntop=40\nleft=-5\nspeed=\n"
            "device=\"/dev/ttyACM0\"\nport= 7000\n");
  TfrmMain& w = Show();
  EXPECT_EQ(w.size(), QSize(500, 600));
  EXPECT_EQ(w.pos(), QPoint(-5, 40));
  // A key that is present with no value gives an empty field; the default of 32 stands in only
  // when nothing is stored.
  EXPECT_EQ(w.edtSpeed->text(), "");
  EXPECT_EQ(w.edtDev->text(), "/dev/ttyACM0");
  EXPECT_EQ(w.edtPort->text(), "7000");
}

// One expected control, looked up by its object name. A null text skips the text check, as for the
// status bar, which has no single text of its own.
struct TDesign {
  const char* name;
  int left, top, width, height;
  const char* text;
};

TEST_F(WindowTest, LayoutFollowsTheDesign) {
  TfrmMain& w = Show();
  // Positions relative to the parent's client area; labels may grow with their text.
  const TDesign design[] = {
      {"GroupBox1", 0, 0, 382, 88, " Server "},
      {"Label1", 18, 10, 31, 17, "Port:"},
      {"lblInfo", 18, 44, 108, 17, "Server is stopped"},
      {"edtPort", 62, 5, 80, 22, "6789"},
      {"btnServer", 222, 5, 112, 25, "Start server"},
      {"GroupBox2", 0, 88, 382, 136, " WinKeyer USB "},
      {"Label2", 13, 15, 46, 17, "Device:"},
      {"Label3", 13, 47, 43, 17, "Speed:"},
      {"Label4", 134, 47, 31, 17, "WPM"},
      {"lblCWInfo", 13, 79, 92, 17, "Keyer is offline"},
      {"edtDev", 78, 7, 224, 22, "/dev/ttyUSB0"},
      {"edtSpeed", 78, 39, 48, 22, "32"},
      {"btnOpenKeyer", 222, 41, 112, 25, "Open keyer"},
      {"GroupBox3", 0, 224, 382, 243, " Debug "},
      {"StatusBar1", 0, 467, 382, 20, nullptr},
  };
  for (const TDesign& d : design) {
    auto* control = w.findChild<QWidget*>(d.name);
    ASSERT_NE(control, nullptr) << d.name;
    // A child's geometry counts from its parent's outer corner, which for a group box includes the
    // frame and title. Subtracting the contents origin gives the design's coordinates, whatever
    // frame size the style uses.
    const QPoint origin = control->parentWidget()->contentsRect().topLeft();
    const QRect r = control->geometry().translated(-origin);
    EXPECT_EQ(r.topLeft(), QPoint(d.left, d.top)) << d.name;
    EXPECT_EQ(r.height(), d.height) << d.name;
    QString text;
    if (auto* label = qobject_cast<QLabel*>(control)) {
      text = label->text();
      // A label may be wider than designed when its font needs the room, but never narrower than
      // either the design or its text. Other controls must match the design width exactly.
      EXPECT_GE(r.width(), std::max(d.width, label->sizeHint().width())) << d.name;
    } else {
      EXPECT_EQ(r.width(), d.width) << d.name;
      if (auto* edit = qobject_cast<QLineEdit*>(control)) text = edit->text();
      if (auto* button = qobject_cast<QPushButton*>(control)) text = button->text();
      if (auto* group = qobject_cast<QGroupBox*>(control)) text = group->title();
    }
    if (d.text != nullptr) {
      EXPECT_EQ(text.toStdString(), d.text) << d.name;
    }
  }
  EXPECT_EQ(w.m->geometry(), w.GroupBox3->contentsRect()) << "the log fills its group";
  EXPECT_FALSE(w.m->isReadOnly());
  EXPECT_EQ(w.m->parentWidget(), w.GroupBox3);

  // Tab order: the server group, the keyer group, then the log.
  std::vector<QWidget*> chain;
  // The focus chain is a ring, so the walk starts at the port field and ends on returning to it.
  // The test comes after the step because the start is also the stop. The cap of 50 collected
  // widgets ends a walk that never gets back.
  QWidget* next = w.edtPort;
  do {
    // The ring also holds widgets that Tab does not stop at, such as labels, so those without the
    // tab focus bit or hidden within the window are passed over.
    if ((next->focusPolicy() & Qt::TabFocus) && next->isVisibleTo(&w)) chain.push_back(next);
    next = next->nextInFocusChain();
  } while (next != w.edtPort && chain.size() < 50);
  EXPECT_EQ(chain, (std::vector<QWidget*>{w.edtPort, w.btnServer, w.edtDev, w.edtSpeed,
                                          w.btnOpenKeyer, w.m}));

  // The status bar's two panels.
  const QList<QLabel*> panels = w.StatusBar1->findChildren<QLabel*>();
  // Fatal on a mismatch, since the lines below index both panels.
  ASSERT_EQ(panels.size(), 2);
  EXPECT_FALSE(panels[0]->text().isEmpty());
  EXPECT_EQ(panels[1]->text(), QString("Version ") + kVersion);
  EXPECT_LT(panels[0]->x(), panels[1]->x());
  for (QLabel* panel : panels) EXPECT_EQ(panel->width(), 100);

  // Resized, the top groups keep their heights and the log takes the rest.
  w.resize(500, 700);
  EXPECT_EQ(w.GroupBox1->geometry(), QRect(0, 0, 500, 88));
  EXPECT_EQ(w.GroupBox2->geometry(), QRect(0, 88, 500, 136));
  // The log group gets what is left: 700 less the 20 of the status bar and the 88 + 136 of the
  // upper groups is 456. At the start the same sum is 487 - 20 - 224 = 243.
  EXPECT_EQ(w.GroupBox3->geometry(), QRect(0, 224, 500, 456));
  EXPECT_EQ(w.StatusBar1->geometry(), QRect(0, 680, 500, 20));
  EXPECT_EQ(w.m->geometry(), w.GroupBox3->contentsRect());
}

TEST_F(WindowTest, LogTakesWholeLinesAsPlainText) {
  TfrmMain& w = Show();
  // The tags and the entity must come out letter for letter; a log that took them as rich text
  // would show a bold CQ and a bare ampersand.
  w.Log("Sending ...<b>CQ</b> &amp;");
  w.Log("second");
  EXPECT_EQ(Log(), (std::vector<std::string>{"Sending ...<b>CQ</b> &amp;", "second"}));
  // The user may type in the log, but undo takes no logged line away.
  QTest::keyClick(w.m, Qt::Key_Z, Qt::ControlModifier);
  EXPECT_EQ(Log(), (std::vector<std::string>{"Sending ...<b>CQ</b> &amp;", "second"}));
}

// A handler's lines are laid out and drawn after it has returned (after the keyer's write), all
// of them, in the order they came.
TEST_F(WindowTest, LogShowsTheLinesOnceTheHandlerIsDone) {
  TfrmMain& w = Show();
  w.Log("Sending ...CQ");
  w.Log("Setting speed to 25 WPM");
  // Reads the widget directly. No event loop has turned since the two calls, so text here would
  // mean that Log() did the layout itself.
  EXPECT_TRUE(w.m->toPlainText().isEmpty()) << "laid out while the handler runs";
  EXPECT_TRUE(QTest::qWaitFor([&] { return !w.m->toPlainText().isEmpty(); }, 10'000));
  // The wait above ends as soon as there is some text, so finding both lines here shows that they
  // were added in one update.
  EXPECT_EQ(Lines(w.m->toPlainText()),
            (std::vector<std::string>{"Sending ...CQ", "Setting speed to 25 WPM"}));
}

TEST_F(WindowTest, AStreamOfLinesIsShownAsItComesNotAfterIt) {
  TfrmMain& w = Show();
  // A line every 20 ms for a second, as a logger's messages come in a contest: the lines
  // already there are shown while the stream goes on (each new line does not put them off).
  bool shown_meanwhile = false;
  // If each line restarted a delay longer than 20 ms, the widget would stay empty through all 50
  // rounds. The loop ends early once text is seen.
  for (int i = 0; i < 50 && !shown_meanwhile; ++i) {
    w.Log("Sending ...line " + std::to_string(i));
    QTest::qWait(20);
    shown_meanwhile = !w.m->toPlainText().isEmpty();
  }
  EXPECT_TRUE(shown_meanwhile);
}

TEST_F(WindowTest, LongLogKeepsEveryLineInOrderAndFollowsTheEnd) {
  TfrmMain& w = Show();
  std::vector<std::string> expected;
  for (int i = 0; i < 40; ++i) {
    expected.push_back("Sending ...line " + std::to_string(i));
    w.Log(expected.back());
  }
  EXPECT_EQ(Log(), expected);
  QScrollBar* bar = w.m->verticalScrollBar();
  // Proves that 40 lines overflow the view. With a maximum of 0 the next check would hold even if
  // the view did not follow the end.
  EXPECT_GT(bar->maximum(), 0);
  EXPECT_EQ(bar->value(), bar->maximum());
  // Selected and copied, the lines come out as lines.
  w.m->selectAll();
  // Goes through the document fragment because the cursor's selectedText() separates paragraphs
  // with U+2029 instead of newlines, and the lines could not be split the same way.
  EXPECT_EQ(Lines(w.m->textCursor().selection().toPlainText()), expected);
  // Scrolled up by the user, the view stays where the user put it.
  bar->setValue(0);
  w.Log("one more");
  EXPECT_EQ(Log().back(), "one more");
  EXPECT_EQ(bar->value(), 0);
}

TEST_F(WindowTest, LoadedFieldTextsKeepTheirBytes) {
  // 0xE9 alone is not valid UTF-8, so a plain UTF-8 decode would replace it. The byte has to
  // survive from the file to the field, on to the keyer's device name, and back into the file on
  // close.
  WriteFile(settings_, "[Main]\ndevice=/dev/caf\xE9\n");
  TfrmMain& w = Show();
  w.btnOpenKeyer->click();  // no such device: the open fails, but with the name as stored
  EXPECT_EQ(w.CWKeyer->Device, "/dev/caf\xE9");
  w.close();
  EXPECT_NE(ReadFile(settings_).find("device=/dev/caf\xE9\n"), std::string::npos);
}

TEST_F(WindowTest, OpensAndClosesTheSimulatedKeyer) {
  WinKeyerSim sim;
  ASSERT_TRUE(sim.Ok()) << sim.Error();
  keyer_sim_ = &sim;
  TfrmMain& w = Show();
  w.edtDev->setText(QString::fromStdString(sim.SlavePath()));
  w.edtSpeed->setText("25");

  w.btnOpenKeyer->click();
  EXPECT_TRUE(w.KeyerOpen);
  EXPECT_EQ(w.lblCWInfo->text(), "Keyer is online");
  EXPECT_EQ(w.btnOpenKeyer->text(), "Close keyer");
  EXPECT_EQ(Log(), (std::vector<std::string>{"Keyer is online", "Firmware version: 23"}));
  EXPECT_EQ(w.CWKeyer->GetSpeed(), 25);
  // The open sets the facade's stored speed (0 at first), then the field's speed follows.
  const Bytes opened = Concat({kOpenExchange, {0x02, 0x00}, {0x02, 25}});
  // Twelve bytes: eight of the exchange and two speed commands of two bytes each. The simulator
  // receives them asynchronously, so the comparison must wait for the count.
  ASSERT_TRUE(sim.WaitForBytes(opened.size(), 5s));
  EXPECT_EQ(sim.Received(), opened);

  w.btnOpenKeyer->click();
  EXPECT_FALSE(w.KeyerOpen);
  EXPECT_EQ(w.lblCWInfo->text(), "Keyer is offline");
  EXPECT_EQ(w.btnOpenKeyer->text(), "Open keyer");
  EXPECT_EQ(Log().back(), "Keyer is offline");
  // The simulator's record was not cleared, so the two closing bytes are counted on top of the
  // twelve from the open.
  ASSERT_TRUE(sim.WaitForBytes(opened.size() + 2, 5s));
  EXPECT_EQ(sim.Received(), Concat({opened, {0x00, 0x03}}));
}

// Three attempts on one window: a missing device, a keyer that does not answer, then the same
// keyer answering. Each failure must leave the button ready to open, or the next click would do
// something else.
TEST_F(WindowTest, OpenFailuresAreShownAndTheNextClickTriesAgain) {
  WinKeyerSimOptions silent;
  silent.silent = true;
  WinKeyerSim sim(silent);
  ASSERT_TRUE(sim.Ok()) << sim.Error();
  keyer_sim_ = &sim;
  TfrmMain& w = Show();

  w.edtDev->setText(QString::fromStdString(dir_.File("no-such-device")));
  w.btnOpenKeyer->click();
  EXPECT_EQ(w.lblCWInfo->text(), "Keyer is NOT online");
  EXPECT_EQ(w.btnOpenKeyer->text(), "Open keyer");
  EXPECT_FALSE(w.KeyerOpen);
  const std::string missing = dir_.File("no-such-device") + ": no such device";
  EXPECT_EQ(Log(), (std::vector<std::string>{"Keyer is NOT online", "Error: (9) Bad file number",
                                             missing}));

  w.edtDev->setText(QString::fromStdString(sim.SlavePath()));
  w.btnOpenKeyer->click();
  EXPECT_EQ(w.lblCWInfo->text(), "Keyer is NOT online");
  EXPECT_EQ(w.btnOpenKeyer->text(), "Open keyer");
  // The log accumulates, so the first attempt's three lines stay in front. The silent keyer adds
  // two, with no line about the path because the device itself exists.
  EXPECT_EQ(Log(), (std::vector<std::string>{"Keyer is NOT online", "Error: (9) Bad file number",
                                             missing, "Keyer is NOT online",
                                             "Error: (1000) WinKeyer USB inicialization failed"}));

  sim.SetSilent(false);
  w.btnOpenKeyer->click();
  EXPECT_TRUE(w.KeyerOpen);
  EXPECT_EQ(w.lblCWInfo->text(), "Keyer is online");
  EXPECT_GE(w.lblCWInfo->width(), w.lblCWInfo->sizeHint().width()) << "the label shows it all";
  EXPECT_EQ(Log().back(), "Firmware version: 23");
}

TEST_F(WindowTest, SpeedFieldTexts) {
  WinKeyerSim sim;
  ASSERT_TRUE(sim.Ok()) << sim.Error();
  keyer_sim_ = &sim;
  TfrmMain& w = Show();
  w.edtDev->setText(QString::fromStdString(sim.SlavePath()));
  struct Case {
    const char* text;
    std::optional<uint16_t> speed;  // none: the conversion fails
  };
  // Hexadecimal 19 is 16 + 9, binary 11001 is 16 + 8 + 1 and octal 31 is 3*8 + 1, each 25. Leading
  // blanks are accepted, trailing ones are not. Values wrap to 16 bits: 70000 - 65536 = 4464, and
  // -1 becomes 65535.
  const Case cases[] = {
      {" 25", 25}, {"+25", 25}, {"$19", 25},     {"x19", 25},   {"0x19", 25}, {"%11001", 25},
      {"&31", 25}, {"\t7", 7},  {"70000", 4464}, {"-1", 65535}, {"25 ", {}},  {" ", {}},
      {"", {}},    {"2.5", {}}, {"25WPM", {}},   {"0x", {}},    {"30", 30},
  };
  bool facade_open = false;  // a failed conversion leaves the facade open
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("speed text \"") + c.text + "\"");
    sim.Clear();
    const size_t lines_before = Log().size();
    // The open sends the stored speed before the field is converted, so the expected bytes need
    // the value from before the click. A failed conversion keeps it: the final "30" still starts
    // from the 65535 that "-1" left.
    const uint16_t previous = w.CWKeyer->Speed;
    w.edtSpeed->setText(c.text);
    // Set up before the click, because the error dialog appears while click() is still running.
    TDialogAnswerer answer(QMessageBox::Ok);
    w.btnOpenKeyer->click();

    // After a failed conversion the next click first closes the facade that was left open, so the
    // stream then begins with the two closing bytes.
    Bytes expected = facade_open ? Bytes{0x00, 0x03} : Bytes{};
    expected = Concat({expected, kOpenExchange, {0x02, static_cast<uint8_t>(previous)}});
    if (c.speed) {
      EXPECT_FALSE(answer.Seen());
      EXPECT_EQ(w.CWKeyer->Speed, *c.speed);
      EXPECT_TRUE(w.KeyerOpen);
      // The command carries just the low byte of the speed: 4464 is 0x1170 and goes out as 0x70,
      // and 65535 goes out as 0xFF.
      expected = Concat({expected, {0x02, static_cast<uint8_t>(*c.speed)}});
      ASSERT_TRUE(sim.WaitForBytes(expected.size(), 5s));
      EXPECT_EQ(sim.Received(), expected);
      w.btnOpenKeyer->click();  // close again, and let the closing bytes arrive
      // Without this wait the closing bytes could arrive after the next round's Clear() and turn
      // up at the head of its stream.
      ASSERT_TRUE(sim.WaitForBytes(expected.size() + 2, 5s));
      facade_open = false;
    } else {
      ASSERT_TRUE(answer.Seen());
      EXPECT_EQ(answer.Text(),
                "\"" + std::string(c.text) + "\" is an invalid integer." + kDialogTail);
      EXPECT_EQ(w.CWKeyer->Speed, previous) << "no speed is set";
      EXPECT_FALSE(w.KeyerOpen);
      // The keyer was opened before the text was converted, so the facade is active although the
      // window still counts it as closed and offers to open it.
      EXPECT_TRUE(w.CWKeyer->Active);
      EXPECT_EQ(w.btnOpenKeyer->text(), "Open keyer");
      EXPECT_EQ(Log().size(), lines_before) << "no log line";
      ASSERT_TRUE(sim.WaitForBytes(expected.size(), 5s));
      // Ends with the stored speed: the exchange was completed, but no second speed command
      // follows a text that failed to convert.
      EXPECT_EQ(sim.Received(), expected);
      facade_open = true;
    }
  }
}

}  // namespace
}  // namespace tonebridge
