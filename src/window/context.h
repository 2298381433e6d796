#pragma once
// The window context: what the service and the bound methods may ask of the desktop window.
// The Qt window implements it; tests use a scripted one. Nothing here knows Qt, so the
// service, the bound methods and the window all depend on this and not on each other.
#include <functional>
#include <string>
#include <vector>

#include "utils/result.h"

namespace orvel::window {

// Event values as the page sent them: a text value arrives as that text, any other value as
// its JSON text. Values may carry a PIN: whoever holds them last wipes them (WipeValues).
using EventValues = std::vector<std::string>;
// May take (move out) what it keeps of the values; the rest is wiped after it returns.
using Listener = std::function<void(EventValues&)>;
using Cancel = std::function<void()>;

class WindowContext {
 public:
  virtual ~WindowContext() = default;

  // Calls each page listener of `name` with `values`.
  virtual void Emit(const std::string& name, const EventValues& values) = 0;

  // Runs `listener` at most once, on a thread of its own, with the values of the next event
  // `name` that the page emits. The returned function removes the listener if it has not run.
  virtual Cancel ListenOnce(const std::string& name, Listener listener) = 0;

  // Shows the open-file dialog and blocks the calling (non-window) thread until the user
  // answers: the chosen path, or an empty path when the user cancelled.
  virtual Result<std::string> OpenFileDialog() = 0;
};

// Wipes every value's buffer and empties the list.
void WipeValues(EventValues& values);

}  // namespace orvel::window
