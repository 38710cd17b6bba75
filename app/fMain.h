// TfrmMain: Tonebridge's one window. A server group (port, start/quit, status), a WinKeyer
// group (device, speed, open/close, status), the debug log and a status bar. The window drives
// the station (station/station.h), which does the work, and shows what it reports; its handlers
// stay short. Every slot runs through RunHandler, so an error escaping a handler ends in the
// error dialog. Besides the user, the window wakes for what the station's list holds (a
// datagram, the keyer's line, the device watch, the deadline of timed work: text paced onto the
// line, the next attempt to reopen the keyer) and, shortly after them, to show the log lines
// they left. At rest nothing runs on a timer.
#pragma once

#include <QStringList>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>

#include "platform/status.h"
#include "station/settings.h"

class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QStatusBar;

namespace tonebridge {

class TCWKeying;
class TCommandServer;
class TLoopWatches;
class TStation;
struct TStationReport;

class TfrmMain : public QWidget {
  Q_OBJECT

 public:
  // Where FormShow and FormClose find the settings file; asked afresh each time.
  using SettingsLocator = std::function<std::string()>;

  // Makes the keyer facade for FormCreate (tests give one with the simulator's time).
  using KeyerFactory = std::function<std::unique_ptr<TCWKeying>()>;

  explicit TfrmMain(SettingsLocator settings_path = DefaultSettingsPath,
                    KeyerFactory make_keyer = nullptr);
  ~TfrmMain() override;

  // The controls; each one's objectName is its member name.
  QPushButton* btnServer;
  QPushButton* btnOpenKeyer;
  QLineEdit* edtSpeed;
  QLineEdit* edtDev;
  QLineEdit* edtPort;
  QGroupBox* GroupBox1;
  QGroupBox* GroupBox2;
  QGroupBox* GroupBox3;
  QLabel* Label1;
  QLabel* Label2;
  QLabel* Label3;
  QLabel* Label4;
  QLabel* lblCWInfo;
  QLabel* lblInfo;
  QPlainTextEdit* m;  // the debug log: whole lines appended at the end, never changed
  QStatusBar* StatusBar1;

  bool ServerRunning = false;
  TCWKeying* CWKeyer = nullptr;  // the station's, from FormCreate to FormCloseQuery
  bool KeyerOpen = false;
  TCommandServer* udp = nullptr;  // the station's, from FormCreate to FormCloseQuery

  // Creates the station: the keyer facade (WinKeyer, tracing on) and the command server. Opens
  // nothing.
  void FormCreate();
  // Loads position, size and the three field texts from the settings file.
  void FormShow();
  // Closes the keyer, then frees the station: the facade and the listener. CanClose stays true.
  void FormCloseQuery(bool& CanClose);
  // Saves the settings.
  void FormClose();
  // Starts the listener on the port field's number; pressed again, stops it and closes the
  // window, which ends the program.
  void btnServerClick();
  // Opens the keyer on the device field and sets the speed field's speed; or closes it.
  void btnOpenKeyerClick();
  // The server's socket is readable: one datagram is read and interpreted.
  void udpReceive();
  // What the window does with a failure of the server's socket: the line on standard output,
  // always, then the same line in the debug log.
  void udpError(const TStatus& failure);

  // Appends one whole line at the end of the debug log, as plain text. The log shows the lines
  // that came kLogInterval after the first of them, all at once: laying out and drawing the
  // log is the window's dearest work, and done for every datagram it would leave the keyer's
  // next line to a cold cache; ten times a second is as fast as anyone reads a log.
  void Log(const std::string& line);
  // Shows the lines that wait for the log now.
  void FlushLog();
  static constexpr std::chrono::milliseconds kLogInterval{100};

  // Runs FormShow before the window is first shown.
  void setVisible(bool visible) override;

 protected:
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void BuildControls();
  void PlaceControls();
  void Wire(QPushButton* button, void (TfrmMain::*handler)());
  // Runs a handler as every event does: an escaping error ends in the error dialog, and the
  // watches are brought up to date afterwards.
  void Run(const std::function<void()>& handler);
  // What the station reports, shown: log lines in the debug log, states in the labels.
  void ShowReport(const TStationReport& report);
  void ShowKeyerState();
  // The speed field's speed (its low 16 bits), or the keyer's own when the field does not
  // convert: what a keyer that comes back by itself, and a reset of the cwdaemon dialect, get.
  uint16_t FieldSpeed() const;

  SettingsLocator settings_path_;
  KeyerFactory make_keyer_;
  QLabel* credit_panel_;
  QLabel* version_panel_;
  std::unique_ptr<TStation> station_;  // from FormCreate to FormCloseQuery
  TLoopWatches* watches_ = nullptr;    // the window's watches and timer over the station's list
  QStringList pending_log_;            // lines not yet in the log, oldest first
  QTimer log_timer_;                   // runs while lines wait: FlushLog
  bool shown_ = false;
  bool closed_ = false;
};

}  // namespace tonebridge
