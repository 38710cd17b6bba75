// The program's icon; its name is in app_name.h.
#pragma once

#include <QIcon>

#include "station/app_name.h"

namespace tonebridge {

// The application icon: one image for each of 256, 128, 64, 48, 32 and 16 pixels.
QIcon ApplicationIcon();

}  // namespace tonebridge
