#pragma once
// The page-callable methods of App and Api, by name, for the window's bridge.
#include <vector>

#include "window/bound_method.h"

namespace orvel::app {

class App;
class Api;

std::vector<window::BoundMethod> BindMethods(App& app, Api& api);

}  // namespace orvel::app
