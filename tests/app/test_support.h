// Helpers for the window tests: a hand on the modal error dialog and bounded waits that keep the
// event loop turning; the temporary directory, files and loopback datagrams of all the tests.
#pragma once

#include <QMessageBox>
#include <QObject>
#include <QTimer>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/loopback_udp.h"
#include "tests/support/temp_dir.h"

namespace tonebridge {

using test_support::BoundPort;
using test_support::ReadFile;
using test_support::SendDatagram;
using test_support::TTempDir;
using test_support::WriteFile;

// While alive, answers the first modal message box that appears (inside a handler's nested
// event loop) with `button`, after noting what it showed.
class TDialogAnswerer : public QObject {
 public:
  explicit TDialogAnswerer(QMessageBox::StandardButton button,
                           std::function<void()> before_answer = nullptr);
  bool Seen() const { return seen_; }
  const std::string& Title() const { return title_; }
  const std::string& Text() const { return text_; }
  QMessageBox::Icon Icon() const { return icon_; }
  QMessageBox::StandardButtons Buttons() const { return buttons_; }

 private:
  void Poll();

  QMessageBox::StandardButton button_;
  std::function<void()> before_answer_;
  QTimer timer_;
  bool seen_ = false;
  std::string title_;
  std::string text_;
  QMessageBox::Icon icon_ = QMessageBox::NoIcon;
  QMessageBox::StandardButtons buttons_;
};

// Turns the event loop until `condition` holds; false when `timeout` passes first.
bool WaitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The debug log's lines.
std::vector<std::string> Lines(const QString& text);

}  // namespace tonebridge
