#include "app/debug_log.h"

#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

namespace tonebridge {
namespace {

// A text block costs the document about 600 bytes besides its text, which a busy contest log
// of 100,000 lines turns into 60 MB. So lines are gathered into blocks of a few, parted by
// line separators: each shows as a line of its own, copies out as a line of its own, and costs
// a fraction of that. Blocks stay small so that laying out the last one stays cheap.
constexpr int kLinesPerBlock = 16;

}  // namespace

void AppendLogLine(QPlainTextEdit& log, const QString& line) {
  QTextDocument* document = log.document();
  const QTextBlock last = document->lastBlock();
  if (document->isEmpty() || last.text().count(QChar::LineSeparator) >= kLinesPerBlock - 1) {
    log.appendPlainText(line);
    return;
  }
  QScrollBar* bar = log.verticalScrollBar();
  const bool at_bottom = bar->value() == bar->maximum();
  QTextCursor end(document);
  end.movePosition(QTextCursor::End);
  end.insertText(QChar(QChar::LineSeparator) + line);
  if (at_bottom) bar->setValue(bar->maximum());
}

}  // namespace tonebridge
