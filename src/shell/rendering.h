#pragma once
// How the window is drawn. Qt Quick draws the web view through OpenGL unless told otherwise;
// where OpenGL has no hardware behind it the page never reaches the screen, so the window is
// drawn by Qt Quick's software renderer instead.
#include <QString>

namespace orvel::shell {

struct RenderingChoice {
  bool software = false;
  QString reason;  // for the log: what decided it
};

// Decides, and tells Qt Quick before any window exists. Needs the QApplication. The person can
// force either way with Qt's own QT_QUICK_BACKEND ("software", or "rhi" for the graphics card),
// which is then left to Qt.
RenderingChoice ChooseRendering();

}  // namespace orvel::shell
