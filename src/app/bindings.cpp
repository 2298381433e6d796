#include "app/bindings.h"

#include "app/api.h"
#include "app/app.h"

namespace orvel::app {

std::vector<window::BoundMethod> BindMethods(App& app, Api&) {
  using Args = const std::vector<std::string>&;
  return {
      {"App", "GetCerts", 0, [&app](Args) { return app.GetCerts(); }},
      {"App", "OpenCert", 1,
       [&app](Args a) {
         app.OpenCert(a[0]);
         return std::string();
       }},
      {"App", "DeleteCert", 2, [&app](Args a) { return app.DeleteCert(a[0], a[1]); }},
      {"App", "GetKeys", 1, [&app](Args a) { return app.GetKeys(a[0]); }},
      {"App", "GetPinStatus", 0, [&app](Args) { return app.GetPinStatus(); }},
      {"App", "ChangePin", 2, [&app](Args a) { return app.ChangePin(a[0], a[1]); }},
      {"App", "OpenPdfFile", 0, [&app](Args) { return app.OpenPdfFile(); }},
      {"App", "SignPdfFile", 3, [&app](Args a) { return app.SignPdfFile(a[0], a[1], a[2]); }},
      {"App", "CheckSignatures", 1, [&app](Args a) { return app.CheckSignatures(a[0]); }},
  };
}

}  // namespace orvel::app
