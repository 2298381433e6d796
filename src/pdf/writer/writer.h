#pragma once
// The PDF signature writer: appends one incremental update (ISO 32000-1 §7.5.6) holding a
// signature field and its signature dictionary (§12.8), with a CMS detached signature over the
// byte range; the field is invisible on page 1, or shows a stamp on its page when asked; then,
// by the evidence's level, an update with the document security store (B-LT) and one with a
// document time stamp (B-LTA). Unchanged objects are never rewritten: the source bytes are
// copied as they are, once, and the updates follow them.
#include <cstdint>
#include <qpdf/QPDF.hh>

#include "pdf/writer/byte_range.h"
#include "pdf/writer/plan.h"
#include "utils/result.h"

namespace orvel::pdf {

// Writes the signed copy to `output` (open for reading and writing, empty): the `size` bytes
// of `source` followed by the updates, each read back before the next, or before calling it a
// success. On a failure `output` holds an unfinished copy, for the caller to discard. `reader`
// is the document opened from `source`. With a `stamp`, the signature's field shows it on its
// page. The time stamps are asked for after `sign` has returned, never from within it.
Status WriteSignedCopy(int source, std::uint64_t size, QPDF& reader, int output, const SignatureSettings& settings,
                       const SignerCertificates& certificates, const Evidence& evidence, const SignFunction& sign,
                       const PageStamp* stamp = nullptr);

}  // namespace orvel::pdf
