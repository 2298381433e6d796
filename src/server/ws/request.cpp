#include "server/ws/request.h"

#include <cmath>
#include <cstring>

#include "server/ws/request_types.h"
#include "utils/json.h"

namespace orvel::ws {
namespace {

// The whole part of a JSON number, cut toward zero, modulo 2^32.
std::uint32_t PageNumber(const JsonValue& v) {
  if (const auto u = v.Uint64()) return static_cast<std::uint32_t>(*u);
  if (const auto i = v.Int64()) return static_cast<std::uint32_t>(*i);
  const double whole = std::trunc(v.Double());
  double wrapped = std::fmod(whole, 4294967296.0);
  if (wrapped < 0) wrapped += 4294967296.0;
  return static_cast<std::uint32_t>(wrapped);
}

// "type", "cert", "pdf": null gives the default, a string is taken, anything else makes the
// request undecodable.
bool TakeString(const JsonValue& v, std::string_view& field) {
  if (v.IsNull()) {
    field = {};
    return true;
  }
  if (!v.IsString()) return false;
  field = v.Text();
  return true;
}

// "data": a string as it is, anything else written back as JSON text.
std::string DataText(const JsonValue& v) {
  if (v.IsString()) return std::string(v.Text());
  JsonWriter w;
  w.Value(v);
  return w.Take();
}

// Members are taken in order, so of equal keys the last one counts. The document is left where
// it lies, in `pdf`.
Result<Request> FromObject(const JsonValue& object, std::string_view& pdf) {
  Request r;
  bool hasData = false;
  std::string_view type, cert;
  for (const auto& [key, v] : object.Members()) {
    if (key == "type" || key == "cert" || key == "pdf") {
      if (!TakeString(v, key == "type" ? type : key == "cert" ? cert : pdf)) return Fail("json decode failure");
    } else if (key == "data") {
      hasData = true;
      r.Data = DataText(v);
    } else if (key == "coverImage") {
      r.CoverImage = v.IsBool() && v.Bool();
    } else if (key == "image") {
      r.Image = v.IsString() ? std::string(v.Text()) : std::string();
    } else if (key == "page") {
      r.Page = v.IsNumber() ? PageNumber(v) : 0;
    } else if (key == "x" || key == "y" || key == "width" || key == "height") {
      double& field = key == "x" ? r.X : key == "y" ? r.Y : key == "width" ? r.Width : r.Height;
      field = v.IsNumber() ? v.Double() : 0;
    }
  }
  if (!hasData) r.Data = "null";
  r.SignType = type;
  r.Cert = cert;
  return r;
}

}  // namespace

Result<Request> DecodeRequest(std::string message) {
  JsonDocument document;
  if (!document.Parse(message.data(), message.size())) return Fail("json decode failure");
  if (document.Root().IsNull()) return Request{.Data = "null"};
  if (!document.Root().IsObject()) return Fail("json decode failure");
  std::string_view pdf;
  auto request = FromObject(document.Root(), pdf);
  if (request && !pdf.empty()) {
    // The document takes the message's own buffer over: a copy of it would double what a
    // large request costs.
    std::memmove(message.data(), pdf.data(), pdf.size());
    message.resize(pdf.size());
    request->Pdf = std::move(message);
  }
  return request;
}

namespace {

constexpr size_t kLoggedData = 1024;

// Data meant for a third party alone (sign type three's) is logged as its length only. Any
// other data is logged up to 1 KB, cut at a character boundary, with its length when cut.
void AppendData(std::string& line, const Request& r) {
  std::string length = "(";
  length += std::to_string(r.Data.size());
  length += " bytes)";
  if (const RequestType* type = FindRequestType(r.SignType); type != nullptr && type->secretData) {
    line += length;
    return;
  }
  if (r.Data.size() <= kLoggedData) {
    AppendJsonString(line, r.Data);
    return;
  }
  size_t cut = kLoggedData;
  while (cut > 0 && (static_cast<unsigned char>(r.Data[cut]) & 0xC0) == 0x80) --cut;
  AppendJsonString(line, std::string_view(r.Data).substr(0, cut));
  line += "... " + length;
}

}  // namespace

std::string DescribeRequest(const Request& r) {
  std::string line = "request: SignType=";
  AppendJsonString(line, r.SignType);
  line += " Data=";
  AppendData(line, r);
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
