/*
 * Builds the icon from a Qt resource path, not a disk file.
 */
#include "app/app_identity.h"

namespace tonebridge {

QIcon ApplicationIcon() {
  return QIcon(QStringLiteral(":/tonebridge/tonebridge.ico"));
}

}  // namespace tonebridge
