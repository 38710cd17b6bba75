#include "app/error_dialog.h"

#include <QMessageBox>
#include <QPushButton>
#include <QString>

#include "app/app_identity.h"
#include "platform/console.h"
#include "platform/process.h"

namespace tonebridge {

std::string ErrorDialogText(const std::string& message) {
  std::string text = message;
  if (text.empty() || text.back() != '.') text += '.';
  return text +
         "\n\nPress OK to ignore and risk data corruption.\n"
         "Press Cancel to kill the program.";
}

std::string ErrorDiagnostic(const std::string& message, const std::string& cause) {
  return ApplicationName() + ": error: " + message + (cause.empty() ? "" : ": " + cause);
}

void ShowErrorDialog(QWidget* parent, const std::string& message, const std::string& cause) {
  // For a log that outlives the dialog; the dialog says it in any case.
  WriteStderr(ErrorDiagnostic(message, cause) + "\n").IgnoreError();

  QMessageBox box(QMessageBox::Critical, QString::fromStdString(ApplicationName()),
                  QString::fromStdString(ErrorDialogText(message)),
                  QMessageBox::Ok | QMessageBox::Cancel, parent);
  box.setObjectName(QStringLiteral("ErrorDialog"));
  box.setTextFormat(Qt::PlainText);  // a message may carry what the user or a file typed
  box.setDefaultButton(QMessageBox::Ok);
  box.setEscapeButton(QMessageBox::Ok);
  if (box.exec() == QMessageBox::Cancel) EndProcessNow(0);
}

}  // namespace tonebridge
