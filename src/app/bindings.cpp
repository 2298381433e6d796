#include "app/bindings.h"

#include "app/api.h"
#include "app/app.h"

namespace orvel::app {

std::vector<BoundMethod> BindMethods(App& app, Api&) {
  using Args = const std::vector<std::string>&;
  return {
      {"App", "OpenPdfFile", 0, [&app](Args) { return app.OpenPdfFile(); }},
  };
}

}  // namespace orvel::app
