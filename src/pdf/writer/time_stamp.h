#pragma once
// An RFC 3161 time stamp over a signature's value, the token that PAdES (B-T) and Acrobat read
// as the moment the signature existed: the request to the time-stamp authority, and the checks
// of its answer before the token goes into the signature.
#include <string>

#include "utils/bytes.h"
#include "utils/http.h"
#include "utils/result.h"

namespace orvel::pdf {

// The time-stamp token (DER ContentInfo) that the authority at `url` (http or https) gives for
// the SHA-256 of `signatureValue`. The request carries a fresh nonce and asks for the
// authority's certificate. The answer must grant the request, echo the nonce and the imprint,
// and be signed by a certificate it carries whose only extended key usage is time stamping.
// Fails with "цагийн тэмдэг авах алдаа: " and the reason.
Result<Bytes> TimeStamp(const std::string& url, ByteView signatureValue, const http::Limits& limits = {});

}  // namespace orvel::pdf
