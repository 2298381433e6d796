#pragma once
// What the updates after a signature changed, object by object, judged as validators judge it:
// a byte range shows none of it. The signed version (the file up to the signature's revision)
// and the current one (the whole file) are compared on every object that a later revision's
// cross-reference section defines or frees, and on every object whose entry differs between the
// two as the reader merges them (an object inside a changed object stream counts as changed
// too): what the file says changed, and what the reader finds changed. Each is judged by the
// part it plays in the signed version.
//
// Allowed, each only where the signature's DocMDP or FieldMDP does not forbid it: new signature
// fields with their widgets and appearances, and signing an empty one; form field values and
// their appearances; annotations; a document security store; document time stamps (the last two
// even under DocMDP P=1, as ISO 32000-2 §12.8.2.2.2 says). Disallowed: everything else, a page's
// content and resources, the page tree, the catalog beyond those entries, a signature's own
// dictionary. An allowed entry that brings into view an object the signed version held but did
// not show (the hide-and-replace shadow attack) is disallowed too.
#include <qpdf/QPDF.hh>
#include <set>
#include <vector>

#include "pdf/verify/report.h"
#include "pdf/verify/signatures.h"

namespace orvel::pdf::verify {

struct ChangeCheck {
  bool disallowed = false;
  std::vector<Problem> problems;  // one for each disallowed change, the first few
};

// The objects whose cross-reference entries differ between the two versions, in use or free,
// with those inside an object stream that differs.
std::set<QPDFObjGen> ChangedObjects(QPDF& signedVersion, QPDF& current);

// `laterUpdates`: what the revisions after the signed one define or free. May throw the reader's
// exceptions for a document it cannot walk.
ChangeCheck ClassifyChanges(QPDF& signedVersion, QPDF& current, const std::set<QPDFObjGen>& laterUpdates,
                            const Permissions& permissions);

}  // namespace orvel::pdf::verify
