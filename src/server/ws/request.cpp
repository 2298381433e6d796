#include "server/ws/request.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "utils/json.h"

namespace orvel::ws {
namespace {

using json = nlohmann::json;

// The whole part of a JSON number, cut toward zero, modulo 2^32.
std::uint32_t PageNumber(const json& v) {
  if (v.is_number_unsigned()) return static_cast<std::uint32_t>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return static_cast<std::uint32_t>(v.get<std::int64_t>());
  const double whole = std::trunc(v.get<double>());
  double wrapped = std::fmod(whole, 4294967296.0);
  if (wrapped < 0) wrapped += 4294967296.0;
  return static_cast<std::uint32_t>(wrapped);
}

double NumberOr0(const json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_number() ? it->get<double>() : 0;
}

// "type", "cert", "pdf": absent or null keep the default, a string is taken, anything else
// makes the request undecodable.
// (Documents arrive in these strings: they are moved out, never copied.)
bool TakeString(json& object, const char* key, std::string& field) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  field = std::move(it->get_ref<std::string&>());
  return true;
}

}  // namespace

Result<Request> DecodeRequest(std::string_view message) {
  json object = json::parse(message, nullptr, false);
  if (object.is_null()) object = json::object();
  if (!object.is_object()) return Fail("json decode failure");

  Request r;
  if (!TakeString(object, "type", r.SignType) || !TakeString(object, "cert", r.Cert) ||
      !TakeString(object, "pdf", r.Pdf)) {
    return Fail("json decode failure");
  }
  if (const auto it = object.find("coverImage"); it != object.end() && it->is_boolean()) r.CoverImage = it->get<bool>();
  if (const auto it = object.find("image"); it != object.end() && it->is_string()) {
    r.Image = std::move(it->get_ref<std::string&>());
  }
  if (const auto it = object.find("page"); it != object.end() && it->is_number()) r.Page = PageNumber(*it);
  r.X = NumberOr0(object, "x");
  r.Y = NumberOr0(object, "y");
  r.Width = NumberOr0(object, "width");
  r.Height = NumberOr0(object, "height");

  const auto data = object.find("data");
  if (data == object.end()) {
    r.Data = "null";
  } else if (data->is_string()) {
    r.Data = std::move(data->get_ref<std::string&>());
  } else {
    JsonWriter w;
    w.Value(*data);
    r.Data = w.Take();
  }
  return r;
}

std::string DescribeRequest(const Request& r) {
  std::string line = "request: SignType=";
  AppendJsonString(line, r.SignType);
  line += " Data=";
  AppendJsonString(line, r.Data);
  line += " Cert=";
  AppendJsonString(line, r.Cert);
  line += " Pdf=(" + std::to_string(r.Pdf.size()) + " bytes)";
  line += std::string(" CoverImage=") + (r.CoverImage ? "true" : "false");
  line += " Image=(" + std::to_string(r.Image.size()) + " bytes)";
  line += " Page=" + std::to_string(r.Page);
  line += " X=" + EcmaNumber(r.X) + " Y=" + EcmaNumber(r.Y);
  line += " Width=" + EcmaNumber(r.Width) + " Height=" + EcmaNumber(r.Height);
  return line;
}

std::string ResponseError(std::string_view message) {
  JsonWriter w;
  w.BeginObject().Member("status", "error").Member("message", message).EndObject();
  return w.Take();
}

}  // namespace orvel::ws
