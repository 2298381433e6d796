#include "utils/app.h"

namespace orvel {

std::string BuildAppResponse(const std::function<void(JsonWriter&)>& writeResult, const Error* error) {
  JsonWriter w;
  w.BeginObject();
  w.Member("status", error ? "error" : "success");
  w.Member("error", error ? error->message : std::string());
  w.Key("result");
  if (error == nullptr && writeResult) {
    writeResult(w);
  } else {
    w.Null();
  }
  w.EndObject();
  return w.Take();
}

}  // namespace orvel
