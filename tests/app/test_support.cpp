/*
 * A 5 ms timer finds and clicks the modal box, since the code that opened it is blocked until the
 * answer; the free functions wait by polling and split text.
 */
#include "tests/app/test_support.h"

#include <QAbstractButton>
#include <QApplication>
#include <QTest>

namespace tonebridge {

TDialogAnswerer::TDialogAnswerer(QMessageBox::StandardButton button,
                                 std::function<void()> before_answer)
    : button_(button), before_answer_(std::move(before_answer)) {
  connect(&timer_, &QTimer::timeout, this, [this] { Poll(); });
  timer_.start(5);
}

void TDialogAnswerer::Poll() {
  auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
  if (box == nullptr || !box->isVisible()) return;
  // Stopped before before_answer_ runs, so a callback that turns the event loop cannot re-enter
  // Poll; later boxes stay unanswered.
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
  while (!condition()) {
    // Checked after the condition, so even a zero timeout asks it once.
    if (std::chrono::steady_clock::now() > deadline) return false;
    QTest::qWait(5);
  }
  return true;
}

std::vector<std::string> Lines(const QString& text) {
  std::vector<std::string> lines;
  // Splitting an empty string would give one empty line, not none; "a\n" still gives "a" and "".
  if (text.isEmpty()) return lines;
  for (const QString& line : text.split(QLatin1Char('\n'))) lines.push_back(line.toStdString());
  return lines;
}

}  // namespace tonebridge
