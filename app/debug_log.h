// The debug log's append: one whole line at the end of the memo, as plain text, the view kept
// at the bottom when it was there.
#pragma once

#include <QString>

class QPlainTextEdit;

namespace tonebridge {

void AppendLogLine(QPlainTextEdit& log, const QString& line);

}  // namespace tonebridge
