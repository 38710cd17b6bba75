/*
 * Gives window tests scratch files, loopback sockets and ways to work with a running Qt event
 * loop. TDialogAnswerer polls from a timer, which keeps firing inside a modal dialog's nested loop
 * while the code that opened the dialog is blocked. WaitUntil turns the loop itself between
 * checks. BoundPort and SendDatagram use ports in host byte order, so the result of one can go
 * straight to the other.
 */
#include "app/test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QTest>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tonebridge {

namespace fs = std::filesystem;

TTempDir::TTempDir() {
  std::string pattern = (fs::temp_directory_path() / "tonebridge_app_test.XXXXXX").string();
  // mkdtemp overwrites the XXXXXX in place, so pattern holds the real directory name only after
  // this call.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TTempDir::~TTempDir() {
  // With an error_code, remove_all reports a failure here instead of throwing out of the
  // destructor.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TDialogAnswerer::TDialogAnswerer(QMessageBox::StandardButton button,
                                 std::function<void()> before_answer)
    : button_(button), before_answer_(std::move(before_answer)) {
  connect(&timer_, &QTimer::timeout, this, [this] { Poll(); });
  timer_.start(5);
}

void TDialogAnswerer::Poll() {
  auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
  if (box == nullptr || !box->isVisible()) return;
  // Stopped before the callback and the click, since either may turn the event loop and a further
  // tick would answer again.
  timer_.stop();
  seen_ = true;
  title_ = box->windowTitle().toStdString();
  text_ = box->text().toStdString();
  icon_ = box->icon();
  buttons_ = box->standardButtons();
  if (before_answer_) before_answer_();
  box->button(button_)->click();
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before the deadline, so one that already holds succeeds even with a
  // zero timeout.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QTest::qWait(5);
  }
  return true;
}

uint16_t BoundPort(int fd) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
  return ntohs(address.sin_port);
}

void SendDatagram(uint16_t port, const std::string& bytes) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  ::close(fd);
}

std::vector<std::string> Lines(const QString& text) {
  std::vector<std::string> lines;
  // Splitting an empty string gives one empty line, but an empty log must compare equal to an
  // empty list.
  if (text.isEmpty()) return lines;
  for (const QString& line : text.split(QLatin1Char('\n'))) lines.push_back(line.toStdString());
  return lines;
}

}  // namespace tonebridge
