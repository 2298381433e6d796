#pragma once
// The PDF signature writer: appends one incremental update (ISO 32000-1 §7.5.6) holding a
// signature field and its signature dictionary (§12.8), with a CMS detached signature over the
// byte range; the field is invisible on page 1, or shows a stamp on its page when asked.
// Unchanged objects are never rewritten: the source bytes are copied as they are and the
// update follows them.
#include <cstdint>
#include <qpdf/QPDF.hh>

#include "pdf/writer/byte_range.h"
#include "pdf/writer/plan.h"
#include "utils/result.h"

namespace orvel::pdf {

// Writes the signed copy to `output` (open for reading and writing, empty): the `size` bytes
// of `source` followed by the update, and reads it back before calling it a success. On a
// failure `output` holds an unfinished copy, for the caller to discard. `reader` is the
// document opened from `source`. With a `stamp`, the signature's field shows it on its page.
Status WriteSignedCopy(int source, std::uint64_t size, QPDF& reader, int output, const SignatureSettings& settings,
                       const SignerCertificates& certificates, const Evidence& evidence, const SignFunction& sign,
                       const PageStamp* stamp = nullptr);

}  // namespace orvel::pdf
