#pragma once
// The document security store (ISO 32000-2 §12.8.4.3, the DSS of PAdES B-LT): an update after a
// signature that adds the certificates, CRLs and OCSP answers its chains need to the catalog's
// /DSS, so that a validator finds them there long after the servers that gave them are gone.
#include <qpdf/QPDF.hh>

#include "pdf/writer/evidence.h"
#include "pdf/writer/plan.h"
#include "pdf/writer/string_crypt.h"
#include "utils/result.h"

namespace orvel::pdf {

// One stream per certificate, CRL and OCSP answer, in /Certs, /CRLs and /OCSPs of the catalog's
// /DSS; a store the document already has keeps what it holds, and gains only what it does not. May throw
// qpdf's exceptions for a document it cannot walk.
Result<Plan> PlanDss(QPDF& reader, const StringCrypt& crypt, const ValidationData& data);

}  // namespace orvel::pdf
