#pragma once
// A method the page may call by name: the window's bridge holds a list of these and knows
// nothing of what they do.
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace orvel::window {

struct BoundMethod {
  std::string object;  // "App" or "Api"
  std::string name;    // "GetCerts"
  std::size_t arity;   // number of text arguments
  std::function<std::string(const std::vector<std::string>&)> call;
};

}  // namespace orvel::window
