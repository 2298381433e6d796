#pragma once
// The signature plan: which objects the update adds or rewrites to hold one signature field
// and its signature dictionary (ISO 32000-1 §12.7.4.5, §12.8), with the two placeholders
// (/ByteRange, /Contents) left for the byte-range digest to fill. The field is invisible on
// page 1, or, for a positioned signing, shows the stamp as its appearance on the stamp's page.
// A document time stamp (ISO 32000-2 §12.8.5) is planned the same way, with its own dictionary.
#include <ctime>
#include <qpdf/QPDF.hh>
#include <string>
#include <vector>

#include "pdf/writer/string_crypt.h"
#include "utils/result.h"

namespace orvel::pdf {

enum class SignatureKind {
  Certification,      // DocMDP: the changes that `permission` allows
  Approval,           // FieldMDP, all fields
  DocumentTimeStamp,  // /DocTimeStamp, ETSI.RFC3161: no signer, only the authority's token
};

struct SignatureSettings {
  SignatureKind kind = SignatureKind::Approval;
  // A certification's DocMDP permission (§12.8.2.2): 1 no changes, 2 form filling, page
  // templates and signing, 3 annotations as well.
  int permission = 2;
  std::string signerName;
  std::string location;  // written only when not empty
  std::string reason;    // written only when not empty
  std::time_t signingTime = 0;
};

struct PlannedObject {
  QPDFObjGen id;
  std::string body;  // empty for the signature dictionary, which the plan holds in two parts
  bool isSignature = false;
};

struct Plan {
  std::vector<PlannedObject> objects;  // the signature dictionary first
  std::string signatureHead;           // before /ByteRange
  std::string signatureTail;           // after /Contents
  std::string trailerEntries;          // /Root /Info /ID /Encrypt
  int size = 0;                        // the new /Size
};

// The signature fields of the document that carry a signature.
int SignatureCount(QPDF& reader);

// Fails when the document's certification signature allows no changes (DocMDP permission 1),
// so that no signature can be added. May throw qpdf's exceptions.
Status CheckChangesAllowed(QPDF& reader);

// The number of the first object an update of the document may add: after the last one it
// numbers. Fails when too few numbers are left for an update.
Result<int> FirstNewObject(QPDF& reader);

// The trailer entries an update carries over (/Root /Info /ID /Encrypt), strings unencrypted
// as trailers hold them.
std::string TrailerEntries(QPDF& reader);

struct PageStamp;

// Fails as CheckChangesAllowed does. May throw qpdf's exceptions for a document it cannot walk.
Result<Plan> PlanUpdate(QPDF& reader, const SignatureSettings& settings, const StringCrypt& crypt,
                        const PageStamp* stamp = nullptr);

}  // namespace orvel::pdf
