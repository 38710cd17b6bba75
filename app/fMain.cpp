#include "app/fMain.h"

#include <QCloseEvent>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStatusBar>
#include <algorithm>

#include "app/debug_log.h"
#include "app/error_dialog.h"
#include "app/loop_watches.h"
#include "app/window_controls.h"
#include "keyer/uCWKeying.h"
#include "platform/console.h"
#include "platform/strict_int.h"
#include "server/command_server.h"
#include "station/message_dialect.h"
#include "station/station.h"
#include "tonebridge_version.h"

namespace tonebridge {
namespace {

// Heights of the two top groups, which they keep when the window is resized, and of the
// status bar at the bottom; the debug group takes what lies between.
constexpr int kServerGroupHeight = 88;
constexpr int kKeyerGroupHeight = 136;
constexpr int kStatusBarHeight = 20;
constexpr int kPanelWidth = 100;

}  // namespace

TfrmMain::TfrmMain(SettingsLocator settings_path, KeyerFactory make_keyer)
    : settings_path_(std::move(settings_path)), make_keyer_(std::move(make_keyer)) {
  log_timer_.setSingleShot(true);
  connect(&log_timer_, &QTimer::timeout, this,
          [this] { RunHandler(this, [this] { FlushLog(); }); });
  BuildControls();
  RunHandler(this, [this] { FormCreate(); });
}

TfrmMain::~TfrmMain() = default;

void TfrmMain::BuildControls() {
  setObjectName(QStringLiteral("frmMain"));
  setWindowTitle(QStringLiteral("Tonebridge"));
  move(431, 211);
  resize(382, 487);

  GroupBox1 = Make<QGroupBox>(this, "GroupBox1");
  GroupBox1->setTitle(QStringLiteral(" Server "));
  Label1 = Make<QLabel>(GroupBox1, "Label1");
  Label1->setText(QStringLiteral("Port:"));
  lblInfo = Make<QLabel>(GroupBox1, "lblInfo");
  lblInfo->setText(QStringLiteral("Server is stopped"));
  edtPort = Make<QLineEdit>(GroupBox1, "edtPort");
  edtPort->setText(QStringLiteral("6789"));
  btnServer = Make<QPushButton>(GroupBox1, "btnServer");
  btnServer->setText(QStringLiteral("Start server"));

  GroupBox2 = Make<QGroupBox>(this, "GroupBox2");
  GroupBox2->setTitle(QStringLiteral(" WinKeyer USB "));
  Label2 = Make<QLabel>(GroupBox2, "Label2");
  Label2->setText(QStringLiteral("Device:"));
  Label3 = Make<QLabel>(GroupBox2, "Label3");
  Label3->setText(QStringLiteral("Speed:"));
  Label4 = Make<QLabel>(GroupBox2, "Label4");
  Label4->setText(QStringLiteral("WPM"));
  lblCWInfo = Make<QLabel>(GroupBox2, "lblCWInfo");
  lblCWInfo->setText(QStringLiteral("Keyer is offline"));
  edtDev = Make<QLineEdit>(GroupBox2, "edtDev");
  edtDev->setText(QStringLiteral("/dev/ttyUSB0"));
  edtSpeed = Make<QLineEdit>(GroupBox2, "edtSpeed");
  edtSpeed->setText(QStringLiteral("30"));
  btnOpenKeyer = Make<QPushButton>(GroupBox2, "btnOpenKeyer");
  btnOpenKeyer->setText(QStringLiteral("Open keyer"));

  GroupBox3 = Make<QGroupBox>(this, "GroupBox3");
  GroupBox3->setTitle(QStringLiteral(" Debug "));
  m = Make<QPlainTextEdit>(GroupBox3, "m");
  m->setTabChangesFocus(true);   // Tab moves on to the next control, as in the other fields
  m->setUndoRedoEnabled(false);  // Ctrl+Z must not take log lines away, nor keep them twice

  StatusBar1 = Make<QStatusBar>(this, "StatusBar1");
  credit_panel_ = new QLabel(QStringLiteral("\u00A9 Tonebridge"), StatusBar1);
  credit_panel_->setFixedWidth(kPanelWidth);
  version_panel_ =
      new QLabel(QStringLiteral("Version ") + QString::fromLatin1(kVersion), StatusBar1);
  version_panel_->setFixedWidth(kPanelWidth);
  StatusBar1->addWidget(credit_panel_);
  StatusBar1->addWidget(version_panel_);

  setTabOrder(edtPort, btnServer);
  setTabOrder(btnServer, edtDev);
  setTabOrder(edtDev, edtSpeed);
  setTabOrder(edtSpeed, btnOpenKeyer);
  setTabOrder(btnOpenKeyer, m);
  edtPort->setFocus();

  Wire(btnServer, &TfrmMain::btnServerClick);
  Wire(btnOpenKeyer, &TfrmMain::btnOpenKeyerClick);

  ensurePolished();
  PlaceControls();
}

void TfrmMain::PlaceControls() {
  const int w = width();
  GroupBox1->setGeometry(0, 0, w, kServerGroupHeight);
  GroupBox2->setGeometry(0, kServerGroupHeight, w, kKeyerGroupHeight);
  const int debug_top = kServerGroupHeight + kKeyerGroupHeight;
  GroupBox3->setGeometry(0, debug_top, w, std::max(0, height() - kStatusBarHeight - debug_top));
  StatusBar1->setGeometry(0, height() - kStatusBarHeight, w, kStatusBarHeight);

  PlaceLabel(Label1, 18, 10, 31, 17);
  PlaceLabel(lblInfo, 18, 44, 108, 17);
  Place(edtPort, 62, 5, 80, 22);
  Place(btnServer, 222, 5, 112, 25);

  PlaceLabel(Label2, 13, 15, 46, 17);
  PlaceLabel(Label3, 13, 47, 43, 17);
  PlaceLabel(Label4, 134, 47, 31, 17);
  PlaceLabel(lblCWInfo, 13, 79, 92, 17);
  Place(edtDev, 78, 7, 224, 22);
  Place(edtSpeed, 78, 39, 48, 22);
  Place(btnOpenKeyer, 222, 41, 112, 25);

  m->setGeometry(GroupBox3->contentsRect());
}

void TfrmMain::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  PlaceControls();
}

void TfrmMain::Wire(QPushButton* button, void (TfrmMain::*handler)()) {
  connect(button, &QPushButton::clicked, this,
          [this, handler] { Run([this, handler] { (this->*handler)(); }); });
}

void TfrmMain::Run(const std::function<void()>& handler) {
  RunHandler(this, handler);
  if (watches_) watches_->Sync();
}

void TfrmMain::FormCreate() {
  ServerRunning = false;
  KeyerOpen = false;
  TStation::TSetup setup;
  setup.report = [this](const TStationReport& report) { ShowReport(report); };
  setup.settings_path = settings_path_;
  setup.keyer = make_keyer_ ? make_keyer_() : nullptr;
  setup.on_server_readable = [this] { udpReceive(); };
  station_ = std::make_unique<TStation>(std::move(setup));
  CWKeyer = &station_->Keyer();
  udp = &station_->Server();
  // A keyer that comes back by itself gets the speed field's speed: an automatic reopen never
  // shows a dialog.
  station_->Session().ReopenSpeed = [this] { return FieldSpeed(); };
  watches_ = new TLoopWatches(this, station_->Loop(),
                              [this](const std::function<void()>& handler) { Run(handler); });
}

uint16_t TfrmMain::FieldSpeed() const {
  const std::optional<int64_t> speed = TryStrToInt(FieldText(edtSpeed));
  return speed ? static_cast<uint16_t>(static_cast<uint64_t>(*speed)) : CWKeyer->Speed;
}

void TfrmMain::setVisible(bool visible) {
  if (visible && !shown_) {
    shown_ = true;
    RunHandler(this, [this] { FormShow(); });
    if (closed_) return;  // told to stop while the settings error was on screen
  }
  QWidget::setVisible(visible);
}

void TfrmMain::FormShow() {
  const TWindowSettings settings = LoadSettings(settings_path_(), width(), height());
  resize(settings.width, settings.height);
  move(settings.left, settings.top);
  SetFieldText(edtSpeed, settings.speed);
  SetFieldText(edtPort, settings.port);
  SetFieldText(edtDev, settings.device);
}

void TfrmMain::closeEvent(QCloseEvent* event) {
  if (closed_) {
    event->accept();
    return;
  }
  bool can_close = true;
  if (!RunHandler(this, [&] { FormCloseQuery(can_close); }) || !can_close) {
    event->ignore();
    return;
  }
  closed_ = true;
  // A save that fails is reported by the error dialog, and then the close completes all the
  // same: the keyer and the server are already gone, so the window could do nothing useful
  // any more, and the user has seen which file was not written.
  RunHandler(this, [this] { FormClose(); });
  event->accept();
}

void TfrmMain::FormCloseQuery(bool& CanClose) {
  if (watches_) watches_->StopAll();
  if (station_) station_->Stop();  // the keyer's host close
  CWKeyer = nullptr;
  udp = nullptr;
  station_.reset();
  CanClose = true;
}

void TfrmMain::FormClose() {
  TWindowSettings settings;
  settings.width = width();
  settings.height = height();
  settings.top = pos().y();
  settings.left = pos().x();
  settings.speed = FieldText(edtSpeed);
  settings.port = FieldText(edtPort);
  settings.device = FieldText(edtDev);
  SaveSettings(settings_path_(), settings);
}

void TfrmMain::btnOpenKeyerClick() {
  if (!station_) return;
  if (KeyerOpen) {
    station_->Session().Close();  // logs "Keyer is offline"
    ShowKeyerState();
    return;
  }
  // Blocks while the keyer answers. The speed field is read only once the keyer is open; when it
  // does not convert, the error dialog tells so and the window stays as it was.
  station_->Session().Open(FieldText(edtDev), [this] {
    return static_cast<uint16_t>(
        static_cast<uint64_t>(StrToInt(FieldText(edtSpeed))));  // low 16 bits
  });
  ShowKeyerState();
}

void TfrmMain::ShowKeyerState() {
  using TState = TKeyerSession::TState;
  const TState state = station_->Session().State();
  KeyerOpen = state == TState::kOnline;
  btnOpenKeyer->setText(KeyerOpen ? QStringLiteral("Close keyer") : QStringLiteral("Open keyer"));
  switch (state) {
    case TState::kOffline:
      SetCaption(lblCWInfo, "Keyer is offline");
      break;
    case TState::kOnline:
      SetCaption(lblCWInfo, "Keyer is online");
      break;
    case TState::kFailed:
    case TState::kAway:
      SetCaption(lblCWInfo, "Keyer is NOT online");
      break;
  }
}

void TfrmMain::btnServerClick() {
  if (!station_) return;
  if (!ServerRunning) {
    // The [Server] section, read afresh at each start. A value that cannot be used, or a file
    // that cannot be read, keeps the server from starting: it never listens wider than asked.
    // The reason is in the log; the button tries again once it is mended.
    const std::string settings_path = settings_path_();
    TServerPolicy policy;
    if (const std::optional<std::string> problem = LoadServerPolicy(settings_path, policy)) {
      Log(*problem);
      Log("Server is NOT running");
      SetCaption(lblInfo, "Server is NOT running");
      return;
    }
    // A failure to bind is reported: udpError.
    if (!station_->StartServer(FieldText(edtPort), policy).Ok()) return;
    // The dialect too is read afresh at each start.
    station_->UseDialect(LoadDialect(settings_path, station_->Logger()), FieldSpeed(),
                         settings_path);
    btnServer->setText(QStringLiteral("Quit"));
    SetCaption(lblInfo, "Server is running");
    ServerRunning = true;
    return;
  }
  udp->Stop();
  close();  // FormCloseQuery and FormClose run here; the program ends after this handler
  btnServer->setText(QStringLiteral("Start server"));
  SetCaption(lblInfo, "Server is NOT running");
}

void TfrmMain::udpReceive() {
  if (station_) station_->ServerReadable();
}

void TfrmMain::udpError(const TStatus& failure) {
  const std::string line = failure.ToString();
  WriteStdoutLine(line);
  Log(line);
}

void TfrmMain::ShowReport(const TStationReport& report) {
  using TKind = TStationReport::TKind;
  switch (report.kind) {
    case TKind::kLogLine:
      Log(report.text);
      break;
    case TKind::kServerFailed:
      udpError(report.failure);
      break;
    case TKind::kServerStopped:
      // Quit still ends the program.
      SetCaption(lblInfo, "Server is NOT running");
      break;
    case TKind::kKeyerChanged:
      ShowKeyerState();
      break;
    case TKind::kEnd:  // the window watches no stop signals of the station
      break;
  }
}

void TfrmMain::Log(const std::string& line) {
  pending_log_.append(QString::fromStdString(line));
  if (!log_timer_.isActive()) log_timer_.start(kLogInterval);
}

void TfrmMain::FlushLog() {
  log_timer_.stop();
  for (const QString& line : pending_log_) AppendLogLine(*m, line);
  pending_log_.clear();
}

}  // namespace tonebridge
