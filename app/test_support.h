// Helpers for the window tests: a temporary directory, files, a hand on the modal error
// dialog, bounded waits that keep the event loop turning, and loopback datagrams.
#pragma once

#include <QMessageBox>
#include <QObject>
#include <QTimer>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tonebridge {

// A fresh directory under the system's temporary directory, removed with all it holds.
class TTempDir {
 public:
  TTempDir();
  ~TTempDir();
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;
  std::string File(const std::string& name) const { return (path_ / name).string(); }
  std::string Path() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

void WriteFile(const std::string& path, const std::string& text);
std::string ReadFile(const std::string& path);  // "" when missing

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

// The local port a socket is bound to.
uint16_t BoundPort(int fd);

// Sends one datagram to 127.0.0.1:`port` from a fresh socket.
void SendDatagram(uint16_t port, const std::string& bytes);

// The debug log's lines.
std::vector<std::string> Lines(const QString& text);

}  // namespace tonebridge
