#pragma once
// RFC 3161 time-stamp tokens as a checked signature carries them: over its signature value (the
// signature time stamp), or as a document time stamp over a byte range. A token proves its time
// only when it stamps exactly that data, its signature verifies, and its authority chains, at
// that time, to a root trusted for time stamps (the build setting ORVEL_TRUSTED_TSA_DIR).
#include <openssl/evp.h>

#include <ctime>
#include <functional>
#include <optional>
#include <string>

#include "pdf/verify/report.h"
#include "utils/bytes.h"
#include "utils/result.h"

namespace orvel::pdf::verify {

struct TimeStampCheck {
  std::optional<std::time_t> time;  // as the token says, whether or not it holds
  std::string authority;            // the signing authority's common name, when the token reads
  bool valid = false;
  // Why it is not valid: TimeStampInvalid (it does not verify, or stamps other data) or
  // TimeStampUntrusted (it verifies, but no trusted root issued its authority).
  std::optional<Problem> problem;
};

// The digest with `md` of the data the token is meant to stamp.
using DigestOf = std::function<Result<Bytes>(const EVP_MD* md)>;

// Checks `token`, a DER ContentInfo that only zero padding may follow.
TimeStampCheck CheckTimeStamp(ByteView token, const DigestOf& digestOf);

}  // namespace orvel::pdf::verify
