// The signature checker on whatever file it is given, as `orvel-client -verify` checks it: the
// input is written to a file and every signature in it judged, with nothing fetched (a CRL that
// the document does not carry stays unknown). A file refused as no PDF is a fine outcome; a
// crash, a sanitizer report, an escaping exception or an endless loop is not, and neither is a
// report that breaks its own rules: "valid" is exactly intact, trusted, not revoked and no
// disallowed change; a signature that is not valid says why; the JSON reads back.
#include <string>

#include "fuzz_check.h"
#include "pdf/verify/verify.h"
#include "utils/json.h"

namespace orvel::pdf::verify {
namespace {

using fuzz::Require;

void Check(ByteView input) {
  static const fuzz::Workspace workspace;
  const auto report = VerifyFile(workspace.Write("document.pdf", input), Options{.crls = nullptr, .ocsp = nullptr});
  if (!report) return;
  for (const SignatureFacts& s : report->signatures) {
    Require(s.valid == (s.intact && s.trusted && s.revocation == Revocation::Good &&
                        s.laterChanges != LaterChanges::Disallowed),
            "valid is not what its parts make");
    Require(s.valid || !s.problems.empty(), "a signature that is not valid names no problem");
    Require(!s.coversWholeFile || s.intact, "a broken signature covers the whole file");
  }
  std::string json = ToJson(*report);
  JsonDocument read;
  Require(read.Parse(json.data(), json.size()), "the report's JSON does not read back");
  Require(!ToText(*report).empty(), "the report for people is empty");
  Require(ExitStatus(*report) == 0 || ExitStatus(*report) == 1, "an exit status outside 0 and 1");
}

}  // namespace
}  // namespace orvel::pdf::verify

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orvel::pdf::verify::Check(orvel::ByteView(data, size));
  return 0;
}
