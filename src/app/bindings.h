#pragma once
// The page-callable methods of App and Api, by name, for the window's bridge.
#include <functional>
#include <string>
#include <vector>

namespace orvel::app {

class App;
class Api;

struct BoundMethod {
  std::string object;  // "App" or "Api"
  std::string name;    // "GetCerts"
  std::size_t arity;   // number of text arguments
  std::function<std::string(const std::vector<std::string>&)> call;
};

std::vector<BoundMethod> BindMethods(App& app, Api& api);

}  // namespace orvel::app
