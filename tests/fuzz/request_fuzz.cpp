// The service's request decoder and the log line it writes for each request: whatever a web
// page sends, decoding either fails with the one error text or gives a request of finite
// numbers whose log line is one line of valid UTF-8 that shows documents, pictures and
// type-three data by length only; and a document decodes over its own text as it would into
// a buffer of its own.
#include <algorithm>
#include <cmath>
#include <string>

#include "fuzz_check.h"
#include "server/ws/request.h"
#include "utils/base64.h"

namespace orvel::ws {
namespace {

using fuzz::Require;

std::string Length(const std::string& field) {
  std::string length = "(";
  length += std::to_string(field.size());
  return length + " bytes)";
}

void CheckNumbers(const Request& request) {
  for (const double v : {request.X, request.Y, request.Width, request.Height}) {
    Require(std::isfinite(v), "a request holds a number that is not finite");
  }
}

void CheckLogLine(const Request& request) {
  const std::string line = DescribeRequest(request);
  Require(line.find_first_of("\r\n") == std::string::npos, "the request's log line spans lines");
  Require(fuzz::IsValidUtf8(line), "the request's log line is not valid UTF-8");
  Require(line.find(" Pdf=" + Length(request.Pdf) + " ") != std::string::npos, "the log line shows the document");
  Require(line.find(" Image=" + Length(request.Image) + " ") != std::string::npos, "the log line shows the picture");
  if (request.SignType == kSignTypeThree) {
    Require(line.find(" Data=" + Length(request.Data) + " Cert=") != std::string::npos,
            "the log line shows type-three data");
  } else if (request.Data.size() > 1024) {
    Require(line.find("... " + Length(request.Data) + " Cert=") != std::string::npos,
            "the log line shows long data whole");
  }
}

void CheckDocumentDecoding(const Request& request) {
  const Base64Decoded apart = Base64DecodePartial(request.Pdf);
  std::string inPlace = request.Pdf;
  const Status decoded = Base64DecodeInPlace(inPlace);
  Require(decoded.has_value() == !apart.faultAt.has_value(), "decoding in place and apart disagree on a fault");
  if (decoded) {
    const ByteView bytes = AsBytes(inPlace);
    Require(std::equal(bytes.begin(), bytes.end(), apart.bytes.begin(), apart.bytes.end()),
            "a document decoded in place differs from one decoded apart");
  }
}

}  // namespace
}  // namespace orvel::ws

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto request = orvel::ws::DecodeRequest(std::string(orvel::fuzz::AsText(data, size)));
  if (!request) {
    orvel::fuzz::Require(request.error().message == "json decode failure", "a request fails with another error");
    return 0;
  }
  orvel::ws::CheckNumbers(*request);
  orvel::ws::CheckLogLine(*request);
  orvel::ws::CheckDocumentDecoding(*request);
  return 0;
}
