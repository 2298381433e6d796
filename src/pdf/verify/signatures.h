#pragma once
// The signatures a document holds, read from its form (ISO 32000-2 §12.7.5.5, §12.8): each
// signature field with a value, its signature dictionary, the byte range that dictionary claims
// and the signature value in the gap the range leaves, and what the signature permits of later
// changes (DocMDP, FieldMDP). Nothing here is trusted yet: every claim is checked against the
// file's own bytes.
#include <cstdint>
#include <functional>
#include <qpdf/QPDF.hh>
#include <set>
#include <string>
#include <vector>

#include "pdf/verify/report.h"
#include "pdf/verify/source.h"
#include "utils/bytes.h"

namespace orvel::pdf::verify {

struct SignatureField {
  std::string name;        // full name, the ancestors' partial names joined with "."
  QPDFObjGen field;        // the field's dictionary (the widget too, when they are merged)
  QPDFObjGen value;        // the signature dictionary (the field's /V); none when it is direct
  bool timeStamp = false;  // a document time stamp (/Type /DocTimeStamp), not a signature
  std::string subFilter;   // e.g. "/adbe.pkcs7.detached"
};

// The value of `key` in a dictionary or a stream's dictionary; null for any other object, which
// the reader would otherwise warn about on every look.
QPDFObjectHandle KeyOf(QPDFObjectHandle object, const std::string& key);

// Visits the page tree in page order: every node once, each page (`isPage`) and each node
// above pages, within a bounded number of steps.
void VisitPageTree(QPDF& document, const std::function<void(QPDFObjectHandle node, bool isPage)>& visit);

// One field of the form's field tree.
struct FormField {
  QPDFObjectHandle dictionary;
  std::string name;       // full name
  std::string type;       // /FT, inherited: "/Sig", "/Tx", ...; empty when none says
  bool terminal = false;  // no fields below it; its /Kids, if any, are its widgets
};

// Visits the form's fields in field-tree order, each dictionary once, to a bounded depth; then
// the fields of widgets that pages show without the field tree naming them (some writers leave
// a new signature out of it). May throw the reader's exceptions for a document it cannot walk.
void VisitFields(QPDF& document, const std::function<void(const FormField&)>& visit);

// Every signature field of the form that has a value, in the order of the field tree; a value
// two fields share, once.
std::vector<SignatureField> SignatureFields(QPDF& document);

// [0, gapStart) and [gapEnd, end) of the file are signed.
struct ByteRange {
  std::uint64_t gapStart = 0;
  std::uint64_t gapEnd = 0;
  std::uint64_t end = 0;

  std::vector<PdfFile::Range> Ranges() const { return {{0, gapStart}, {gapEnd, end - gapEnd}}; }
};

// The dictionary's /ByteRange: four whole numbers 0, a, b, c with 0 < a < b and b + c within a
// file of `fileSize` bytes.
Checked<ByteRange> ReadByteRange(QPDFObjectHandle signature, std::uint64_t fileSize);

// Whether the gap is exactly the dictionary's own /Contents, read by the tokenizer from where the
// signed revision's cross-reference places the dictionary: a hexadecimal string, the last
// /Contents key of the dictionary itself. HoleNotContents when it is anything else.
Checked<void> CheckGap(const PdfFile& file, QPDF& signedRevision, QPDFObjGen signature, const ByteRange& range);

// The bytes the gap's hexadecimal digits spell (what /Contents holds); ContentsMissing for an
// empty string, ContentsMalformed for anything but hexadecimal digits or for a value larger than
// any signature.
Checked<Bytes> ReadGap(const PdfFile& file, const ByteRange& range);

// What a signature lets later updates do.
struct Permissions {
  // DocMDP's P of a certification signature: 1 nothing, 2 filling in forms and signing, 3 also
  // annotations. Zero for an approval signature.
  int docMdp = 0;
  // FieldMDP, from the signature's references and its field's /Lock: the fields whose values
  // each locks.
  struct FieldLock {
    enum class Action { All, Include, Exclude } action = Action::All;
    std::set<std::string> fields;
  };
  std::vector<FieldLock> locks;

  bool Locks(const std::string& fieldName) const;
};

// The permissions of the signature `field` as the signed revision holds it: a certification is
// the signature that the catalog's /Perms /DocMDP names.
Permissions PermissionsOf(QPDF& signedRevision, const SignatureField& field);

}  // namespace orvel::pdf::verify
