#pragma once
// The document security store (ISO 32000-2 §12.8.4.3, ETSI EN 319 142-1 §5.4): validation data
// that later updates add for the signatures before them, the certificates and CRLs of their
// chains. Read from the catalog's /DSS, its /Certs, /CRLs and /OCSPs streams; the per-signature
// /VRI dictionaries are not used.
#include <qpdf/QPDF.hh>
#include <vector>

#include "utils/bytes.h"

namespace orvel::pdf::verify {

struct Dss {
  bool present = false;
  QPDFObjGen dictionary;            // the /DSS dictionary, when it is an object of its own
  std::vector<Bytes> certificates;  // DER each
  std::vector<Bytes> crls;          // DER each
  std::vector<Bytes> ocsps;         // DER OCSPResponse each
};

// Streams that do not decode, or that decode to more than a CRL download may bring, are left
// out. May throw the reader's exceptions.
Dss ReadDss(QPDF& document);

}  // namespace orvel::pdf::verify
