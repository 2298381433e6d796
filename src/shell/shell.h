#pragma once
// The desktop window: a Qt WebEngine view of the embedded page, with the bridge through which
// the page calls bound methods and exchanges events with the host.
#include <QColor>
#include <QString>
#include <functional>
#include <vector>

#include "window/bound_method.h"
#include "window/context.h"
#include "utils/result.h"

namespace orvel::shell {

struct WindowOptions {
  QString title;
  int width = 0;
  int height = 0;
  bool resizable = false;
  QColor background;
  // Called once, on a thread of its own, as the window starts.
  std::function<void(window::WindowContext*)> onStartup;
  std::vector<window::BoundMethod> bindings;
};

// Must run before the QApplication is made: registers the page's URL scheme.
void RegisterPageScheme();

// Opens the window centred on the primary screen and runs it on the calling (main) thread
// until the user quits. Needs a QApplication. Fails only when the window cannot start.
Status Run(const WindowOptions& options);

}  // namespace orvel::shell
