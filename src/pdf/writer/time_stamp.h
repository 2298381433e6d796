#pragma once
// An RFC 3161 time stamp, the token that PAdES and Acrobat read as the moment something
// existed: over a signature's value (B-T) or over a document's byte range (a document time
// stamp, B-LTA). The request to the time-stamp authority, the checks of its answer before the
// token goes into the document, and the authority's chain as the token carries it.
#include <string>

#include "utils/bytes.h"
#include "utils/http.h"
#include "utils/pki.h"
#include "utils/result.h"

namespace orvel::pdf {

// The time-stamp token (DER ContentInfo) that the authority at `url` (http or https) gives for
// `digest`, a SHA-256 or SHA-384. The request carries a fresh nonce and asks for the authority's
// certificate. The answer must grant the request, echo the nonce and the imprint, and be
// signed by a certificate it carries whose only extended key usage is time stamping. Fails
// with "цагийн тэмдэг авах алдаа: " and the reason.
Result<Bytes> TimeStamp(const std::string& url, ByteView digest, const http::Limits& limits = {});

// The certificate that signed `token` (a time stamp TimeStamp checked), then its issuer among
// the certificates the token carries, and so on up to a self-signed one or to one whose issuer
// it does not carry.
Result<pki::Chain> TokenChain(ByteView token);

}  // namespace orvel::pdf
