#include "pdf/writer/plan.h"

#include <algorithm>
#include <optional>
#include <set>

#include "pdf/stamp/page.h"
#include "pdf/writer/syntax.h"

namespace orvel::pdf {
namespace {

// The largest object number readers accept (ISO 32000-1 Annex C: 8,388,607).
constexpr long long kLastObjectNumber = 8'388'607;

// Signature fields that carry a signature, counted through the field tree.
int CountSignatures(QPDFObjectHandle fields, bool inheritedSig, std::set<QPDFObjGen>& seen, int depth = 0) {
  if (!fields.isArray() || depth > 32) return 0;
  int count = 0;
  for (int i = 0; i < fields.getArrayNItems(); ++i) {
    QPDFObjectHandle field = fields.getArrayItem(i);
    if (!field.isDictionary()) continue;
    if (field.isIndirect() && !seen.insert(field.getObjGen()).second) continue;
    QPDFObjectHandle ft = field.getKey("/FT");
    const bool sig = ft.isName() ? ft.getName() == "/Sig" : inheritedSig;
    if (field.getKey("/Kids").isArray()) {
      count += CountSignatures(field.getKey("/Kids"), sig, seen, depth + 1);
    } else if (sig && !field.getKey("/V").isNull()) {
      ++count;
    }
  }
  return count;
}

// A signer's signature dictionary around its two placeholders.
void SignatureDictionary(const SignatureSettings& settings, const StringCrypt& crypt, QPDFObjGen sigId, Plan& plan) {
  const std::string M = crypt.Apply(sigId, PdfDate(settings.signingTime));
  const std::string head = "<</Type /Sig\n/Filter /Adobe.PPKLite\n/SubFilter /adbe.pkcs7.detached\n";
  std::string tail = "\n/Name ";
  AppendHexString(tail, crypt.Apply(sigId, TextString(settings.signerName)));
  if (!settings.location.empty()) {
    tail += "\n/Location ";
    AppendHexString(tail, crypt.Apply(sigId, TextString(settings.location)));
  }
  if (!settings.reason.empty()) {
    tail += "\n/Reason ";
    AppendHexString(tail, crypt.Apply(sigId, TextString(settings.reason)));
  }
  tail += "\n/M ";
  AppendHexString(tail, M);
  tail += "\n/Prop_Build <</Filter <</Name /Adobe.PPKLite>> /App <</Name /ORVEL#20Client>>>>\n";
  if (settings.kind == SignatureKind::Certification) {
    tail +=
        "/Reference [<</Type /SigRef /TransformMethod /DocMDP /TransformParams "
        "<</Type /TransformParams /P " +
        std::to_string(settings.permission) + " /V /1.2 /DigestMethod /SHA256>>>>]\n";
  } else {
    tail +=
        "/TransformMethod /FieldMDP\n/TransformParams <</Type /TransformParams /Action /All /V /1.2 "
        "/DigestMethod /SHA256>>\n";
  }
  tail += ">>";
  plan.signatureHead = head;
  plan.signatureTail = tail;
}

}  // namespace

int SignatureCount(QPDF& reader) {
  QPDFObjectHandle acroForm = reader.getRoot().getKey("/AcroForm");
  std::set<QPDFObjGen> seen;
  return acroForm.isDictionary() ? CountSignatures(acroForm.getKey("/Fields"), false, seen) : 0;
}

Status CheckChangesAllowed(QPDF& reader) {
  // Catalog /Perms /DocMDP names the certification signature (§12.8.4); its DocMDP reference
  // holds the permission.
  const auto entry = [](QPDFObjectHandle dictionary, const char* key) {
    return dictionary.isDictionary() ? dictionary.getKey(key) : QPDFObjectHandle::newNull();
  };
  QPDFObjectHandle references = entry(entry(entry(reader.getRoot(), "/Perms"), "/DocMDP"), "/Reference");
  for (int i = 0; references.isArray() && i < references.getArrayNItems(); ++i) {
    QPDFObjectHandle reference = references.getArrayItem(i);
    if (!entry(reference, "/TransformMethod").isNameAndEquals("/DocMDP")) continue;
    QPDFObjectHandle permission = entry(entry(reference, "/TransformParams"), "/P");
    if (permission.isInteger() && permission.getIntValue() == 1) {
      return Fail("pdf: the document is certified with no changes allowed (DocMDP permission 1): it cannot be signed");
    }
  }
  return {};
}

Result<int> FirstNewObject(QPDF& reader) {
  QPDFObjectHandle size = reader.getTrailer().getKey("/Size");
  const long long declared = size.isInteger() ? size.getIntValue() : 0;
  const long long count = static_cast<long long>(reader.getObjectCount()) + 1;
  if (declared < 0 || declared > kLastObjectNumber - 4) return Fail("pdf: the document's /Size is out of range");
  const long long next = std::max(declared, count);
  if (next > kLastObjectNumber - 4) return Fail("pdf: the document has too many objects");
  return static_cast<int>(next);
}

std::string TrailerEntries(QPDF& reader) {
  QPDFObjectHandle trailer = reader.getTrailer();
  const StringCrypt plain;
  std::string entries;
  for (const char* key : {"/Root", "/Info", "/ID", "/Encrypt"}) {
    QPDFObjectHandle value = trailer.getKey(key);
    if (value.isNull()) continue;
    entries += std::string(key) + " ";
    Serialize(value, entries, plain, QPDFObjGen());
    entries += '\n';
  }
  return entries;
}

Result<Plan> PlanUpdate(QPDF& reader, const SignatureSettings& settings, const StringCrypt& crypt,
                        const PageStamp* stamp) {
  if (auto allowed = CheckChangesAllowed(reader); !allowed) return Fail(allowed.error());
  Plan plan;
  QPDFObjectHandle root = reader.getRoot();
  if (!root.isIndirect()) return Fail("pdf: the document catalog is not an indirect object");
  QPDFObjectHandle page = FindPage(reader, 1);
  if (!page.isDictionary() || !page.isIndirect()) return Fail("pdf: the document has no first page");

  // The update's objects follow the last one the document numbers.
  auto first = FirstNewObject(reader);
  if (!first) return Fail(first.error());
  int next = *first;
  const QPDFObjGen sigId(next++, 0);
  const QPDFObjGen fieldId(next++, 0);
  // The stamp is the new field's own appearance, whether the document is signed already or
  // not: validators count new page content after a signature as a change to what it signed,
  // while a new signature field with its widget and appearance is allowed; one way for both
  // keeps signed and unsigned documents alike.
  std::optional<StampAppearance> stamped;
  if (stamp != nullptr) {
    auto planned = PlanStamp(reader, *stamp, crypt, next);
    if (!planned) return Fail(planned.error());
    stamped = std::move(*planned);
  }

  // The signature dictionary.
  if (settings.kind == SignatureKind::DocumentTimeStamp) {
    plan.signatureHead = "<</Type /DocTimeStamp\n/Filter /Adobe.PPKLite\n/SubFilter /ETSI.RFC3161\n";
    plan.signatureTail = "\n>>";
  } else {
    SignatureDictionary(settings, crypt, sigId, plan);
  }
  plan.objects.push_back({sigId, {}, true});

  // The field and its widget, one merged dictionary: invisible on page 1, or the stamp on its
  // page, printed (/F 4: Print) and drawn by its appearance. Its page changes only by the
  // widget in its /Annots.
  QPDFObjectHandle acroForm = root.getKey("/AcroForm");
  const int signatures = SignatureCount(reader);
  QPDFObjectHandle fieldPage = stamped ? stamped->page : page;
  std::string field = "<</Type /Annot\n/Subtype /Widget\n/FT /Sig\n/T ";
  AppendHexString(field, crypt.Apply(fieldId, "Signature " + std::to_string(signatures + 1)));
  field += "\n/V " + Ref(sigId) + "\n/P " + Ref(fieldPage.getObjGen()) + "\n";
  if (stamped) {
    for (const auto& [key, value] : stamped->widgetEntries) field += key + " " + value + "\n";
    field += "/F 4\n>>";
    plan.objects.insert(plan.objects.end(), stamped->objects.begin(), stamped->objects.end());
  } else {
    field += "/Rect [0 0 0 0]\n/F 132\n>>";
  }
  plan.objects.push_back({fieldId, field});
  const QPDFObjGen fieldPageId = fieldPage.getObjGen();
  plan.objects.push_back(
      {fieldPageId,
       DictionaryWith(fieldPage,
                      {{"/Annots", ArrayWith(fieldPage.getKey("/Annots"), Ref(fieldId), crypt, fieldPageId)}}, crypt,
                      fieldPageId)});

  // The form: its field list gains the new field; /SigFlags 3 (signatures exist, append only).
  DictionaryChanges catalogChanges;
  if (acroForm.isDictionary() && acroForm.isIndirect()) {
    const QPDFObjGen id = acroForm.getObjGen();
    plan.objects.push_back(
        {id, DictionaryWith(
                 acroForm,
                 {{"/Fields", ArrayWith(acroForm.getKey("/Fields"), Ref(fieldId), crypt, id)}, {"/SigFlags", "3"}},
                 crypt, id)});
  } else if (acroForm.isDictionary()) {
    const QPDFObjGen id = root.getObjGen();
    catalogChanges.emplace_back(
        "/AcroForm",
        DictionaryWith(
            acroForm, {{"/Fields", ArrayWith(acroForm.getKey("/Fields"), Ref(fieldId), crypt, id)}, {"/SigFlags", "3"}},
            crypt, id));
  } else {
    const QPDFObjGen id(next++, 0);
    plan.objects.push_back({id, "<</Fields [" + Ref(fieldId) + "]\n/SigFlags 3\n>>"});
    catalogChanges.emplace_back("/AcroForm", Ref(id));
  }
  if (settings.kind == SignatureKind::Certification) {
    catalogChanges.emplace_back("/Perms", "<</DocMDP " + Ref(sigId) + ">>");
  }
  if (!catalogChanges.empty()) {
    plan.objects.push_back({root.getObjGen(), DictionaryWith(root, catalogChanges, crypt, root.getObjGen())});
  }

  plan.trailerEntries = TrailerEntries(reader);
  // A cross-reference stream takes the number after the last object.
  if (next > kLastObjectNumber) return Fail("pdf: the document has too many objects");
  plan.size = next;
  return plan;
}

}  // namespace orvel::pdf
