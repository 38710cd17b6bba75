// The window's controls as the house lays them out and fills them: placed at their designed
// spots inside their parent's client area, labels that grow with their text, and field texts
// that are byte strings.
#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QString>
#include <QWidget>
#include <string>

namespace tonebridge {

// Positions are relative to the parent's client area (for a group box: inside its frame and
// below its title).
void Place(QWidget* control, int left, int top, int width, int height);

// Labels size themselves to their text, never below their designed width.
void PlaceLabel(QLabel* label, int left, int top, int width, int height);

// Sets a label's text and widens the label when the text needs it.
void SetCaption(QLabel* label, const char* caption);

// A control of `parent` whose objectName is `name`.
template <class Control>
Control* Make(QWidget* parent, const char* name) {
  auto* control = new Control(parent);
  control->setObjectName(QString::fromLatin1(name));
  return control;
}

// Field texts are byte strings. A text loaded from the settings file goes on (to the keyer, and
// back into the file) with the very bytes it had as long as the user leaves it unchanged, even
// when they are no valid UTF-8 and show as replacement characters.
void SetFieldText(QLineEdit* edit, const std::string& bytes);
std::string FieldText(const QLineEdit* edit);

}  // namespace tonebridge
