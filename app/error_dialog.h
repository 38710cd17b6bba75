// The one place where an error that escapes an event handler ends: a modal dialog titled with
// the application name, showing the message and the choice to carry on (OK) or to end the
// program at once (Cancel: exit status 0, nothing saved, nothing closed).
#pragma once

#include <exception>
#include <string>

#include "platform/ini_store.h"

class QWidget;

namespace tonebridge {

// The dialog's text: the message, with a full stop appended when it has none, an empty line,
// then the two lines that explain the buttons.
std::string ErrorDialogText(const std::string& message);

// The diagnostic line for standard error: "<application>: error: <message>", then ": <cause>"
// when the error has a cause that the message does not show.
std::string ErrorDiagnostic(const std::string& message, const std::string& cause = {});

// Writes the diagnostic line to standard error and shows the dialog, modal over `parent`.
// Returns when OK is pressed (Escape and the dialog's close button count as OK, so that no
// stray key ends the program); Cancel ends the process at once with status 0.
void ShowErrorDialog(QWidget* parent, const std::string& message, const std::string& cause = {});

// Runs one handler; an error that escapes it is shown by ShowErrorDialog. Qt does not carry
// exceptions through its event dispatch, so every slot of the window goes through here.
// Returns true when the handler ran to its end.
template <class Handler>
bool RunHandler(QWidget* parent, Handler&& handler) {
  std::string message;
  std::string cause;
  try {
    handler();
    return true;
  } catch (const EFCreateError& e) {
    message = e.what();  // a save that failed: why goes to the diagnostic line
    cause = e.Cause().ToString();
  } catch (const std::exception& e) {
    message = e.what();
  } catch (...) {
    message = "Unknown error";
  }
  ShowErrorDialog(parent, message, cause);
  return false;
}

}  // namespace tonebridge
