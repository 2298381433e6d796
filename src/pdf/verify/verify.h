#pragma once
// Checking the signatures of a PDF file, the use case of `orvel-client -verify FILE.pdf [-json]`
// and of the window's "check signatures" screen. Each signature is judged on the file's own
// bytes: its byte range and signature value, the revision it signs, the CMS signature, its
// time stamp, its signer's chain through the trusted issuer table and its revocation, and what
// later updates changed. It knows no token; it reads the document in place, never all of it at
// once.
#include <string>

#include "pdf/verify/report.h"
#include "utils/pki.h"
#include "utils/result.h"

namespace orvel::pdf::verify {

struct Options {
  // Where missing CRLs are fetched and responders asked; null: none is, and what the document
  // does not carry stays unknown.
  pki::CrlFetcher* crls = &pki::CrlFetcher::Shared();
  pki::OcspFetcher* ocsp = &pki::OcspFetcher::Shared();
};

// The report of every signature of the file. Fails when the file cannot be read as a PDF, with
// the reason, or when checking it would pass a limit of the checker (its memory, the number of
// signatures, the size of a file to rebuild), with an error of kind TooLarge that says which.
// Checks run one at a time.
Result<Report> VerifyFile(const std::string& path, const Options& options = {});

// -verify: prints the report on standard output, for people or with `json` as JSON, and gives
// the exit status: 0 when there is at least one signature and all are valid, 1 when one is not
// or there is none, 2 when the file cannot be read as a PDF or is too large to check (the
// reason on standard error).
int RunVerifyCommand(const std::string& path, bool json);

}  // namespace orvel::pdf::verify
