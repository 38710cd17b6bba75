/*
 * Places controls by offsets from their parent's contents area, and passes byte strings through
 * Qt's Unicode fields by keeping the loaded bytes in properties on the edit itself.
 */
#include "app/window_controls.h"

#include <QByteArray>
#include <QVariant>
#include <algorithm>

namespace tonebridge {

void Place(QWidget* control, int left, int top, int width, int height) {
  const QPoint origin = control->parentWidget()->contentsRect().topLeft();
  control->setGeometry(origin.x() + left, origin.y() + top, width, height);
}

void PlaceLabel(QLabel* label, int left, int top, int width, int height) {
  Place(label, left, top, std::max(width, label->sizeHint().width()), height);
}

void SetCaption(QLabel* label, const char* caption) {
  label->setText(QString::fromLatin1(caption));
  if (label->sizeHint().width() > label->width()) {
    label->resize(label->sizeHint().width(), label->height());
  }
}

void SetFieldText(QLineEdit* edit, const std::string& bytes) {
  const QString text = QString::fromStdString(bytes);
  edit->setText(text);
  edit->setProperty("loadedBytes", QByteArray::fromStdString(bytes));
  edit->setProperty("loadedText", text);
}

std::string FieldText(const QLineEdit* edit) {
  const QString text = edit->text();
  // Texts are compared, so an edit that is typed and then undone still gives the loaded bytes. A
  // lone byte FF shows as U+FFFD, which toStdString would turn into EF BF BD.
  if (text == edit->property("loadedText").toString()) {
    return edit->property("loadedBytes").toByteArray().toStdString();
  }
  return text.toStdString();
}

}  // namespace tonebridge
