#include "pdf/verify/signatures.h"

#include <algorithm>
#include <optional>
#include <qpdf/QPDFTokenizer.hh>

#include "orvel/config.h"

namespace orvel::pdf::verify {
namespace {

// Deeper field trees than this are not walked: no form needs them, and a hostile one must not
// cost the stack.
constexpr int kMaxFieldDepth = 32;
// A page tree walk stops after this many steps, whatever the document holds.
constexpr size_t kMaxPageTreeSteps = 4'000'000;
// The largest signature value read from a gap: a signature with every CRL a download may bring.
constexpr std::uint64_t kMaxSignatureBytes = ORVEL_CRL_MAX_BYTES + (16u << 20);

std::string NameOf(QPDFObjectHandle object) {
  return object.isName() ? object.getName() : std::string();
}

// Whether `field` holds fields of its own below it, rather than only its widgets.
bool HasChildFields(QPDFObjectHandle field) {
  QPDFObjectHandle kids = KeyOf(field, "/Kids");
  if (!kids.isArray()) return false;
  for (int i = 0; i < kids.getArrayNItems(); ++i) {
    if (kids.getArrayItem(i).isDictionary() && kids.getArrayItem(i).hasKey("/T")) return true;
  }
  return false;
}

void WalkFields(QPDFObjectHandle fields, const std::string& parentName, const std::string& inheritedType, int depth,
                std::set<QPDFObjGen>& seen, const std::function<void(const FormField&)>& visit) {
  if (!fields.isArray() || depth > kMaxFieldDepth) return;
  for (int i = 0; i < fields.getArrayNItems(); ++i) {
    QPDFObjectHandle field = fields.getArrayItem(i);
    if (!field.isDictionary() || (field.isIndirect() && !seen.insert(field.getObjGen()).second)) continue;
    FormField node{field, parentName, KeyOf(field, "/FT").isName() ? KeyOf(field, "/FT").getName() : inheritedType,
                   !HasChildFields(field)};
    if (QPDFObjectHandle t = KeyOf(field, "/T"); t.isString()) {
      node.name = parentName.empty() ? t.getUTF8Value() : parentName + "." + t.getUTF8Value();
    }
    visit(node);
    if (!node.terminal) {
      WalkFields(KeyOf(field, "/Kids"), node.name, node.type, depth + 1, seen, visit);
      continue;
    }
    QPDFObjectHandle widgets = KeyOf(field, "/Kids");
    for (int k = 0; widgets.isArray() && k < widgets.getArrayNItems(); ++k) {
      if (widgets.getArrayItem(k).isIndirect()) seen.insert(widgets.getArrayItem(k).getObjGen());
    }
  }
}

// A widget's field, read up its /Parent chain as the field tree would have named it.
FormField FieldOfWidget(QPDFObjectHandle widget) {
  QPDFObjectHandle parent = KeyOf(widget, "/Parent");
  FormField node{KeyOf(widget, "/T").isString() || !parent.isDictionary() ? widget : parent, "", "", true};
  std::vector<std::string> names;
  QPDFObjectHandle at = node.dictionary;
  for (int depth = 0; at.isDictionary() && depth <= kMaxFieldDepth; ++depth, at = KeyOf(at, "/Parent")) {
    if (KeyOf(at, "/T").isString()) names.insert(names.begin(), KeyOf(at, "/T").getUTF8Value());
    if (node.type.empty() && KeyOf(at, "/FT").isName()) node.type = KeyOf(at, "/FT").getName();
  }
  for (const auto& name : names) node.name += (node.name.empty() ? "" : ".") + name;
  return node;
}

int HexValue(std::uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Where one token of the dictionary starts and ends in the file.
struct Span {
  QPDFTokenizer::token_type_e type = QPDFTokenizer::tt_bad;
  std::string raw;
  std::string value;  // a name as the reader reads it: "/Cont#65nts" is /Contents
  qpdf_offset_t start = 0;
  qpdf_offset_t end = 0;
};

class DictionaryTokens {
 public:
  explicit DictionaryTokens(std::shared_ptr<InputSource> input) : input_(std::move(input)) {}

  Span Next() {
    if (pending_) return *std::exchange(pending_, std::nullopt);
    const QPDFTokenizer::Token token = tokenizer_.readToken(input_, "signature", true);
    return {token.getType(), token.getRawValue(), token.getValue(), input_->getLastOffset(), input_->tell()};
  }
  void PutBack(Span span) { pending_ = std::move(span); }

 private:
  std::shared_ptr<InputSource> input_;
  QPDFTokenizer tokenizer_;
  std::optional<Span> pending_;
};

bool IsOpen(QPDFTokenizer::token_type_e t) {
  return t == QPDFTokenizer::tt_dict_open || t == QPDFTokenizer::tt_array_open;
}
bool IsClose(QPDFTokenizer::token_type_e t) {
  return t == QPDFTokenizer::tt_dict_close || t == QPDFTokenizer::tt_array_close;
}

// Reads one value at the dictionary's own level: its first token, or for an array, a dictionary
// or a reference "n g R", the span over all of it. None when the syntax breaks.
std::optional<Span> ReadValue(DictionaryTokens& tokens) {
  Span first = tokens.Next();
  if (IsOpen(first.type)) {
    for (int depth = 1; depth > 0;) {
      const Span next = tokens.Next();
      if (next.type == QPDFTokenizer::tt_bad || next.type == QPDFTokenizer::tt_eof) return std::nullopt;
      depth += IsOpen(next.type) ? 1 : IsClose(next.type) ? -1 : 0;
      first.end = next.end;
    }
    return first;
  }
  if (first.type == QPDFTokenizer::tt_integer) {
    Span generation = tokens.Next();
    if (generation.type != QPDFTokenizer::tt_integer) {
      tokens.PutBack(std::move(generation));
      return first;
    }
    const Span r = tokens.Next();
    if (r.type != QPDFTokenizer::tt_word || r.raw != "R") return std::nullopt;
    first.type = QPDFTokenizer::tt_word;
    first.end = r.end;
    return first;
  }
  if (first.type == QPDFTokenizer::tt_bad || first.type == QPDFTokenizer::tt_eof || IsClose(first.type)) {
    return std::nullopt;
  }
  return first;
}

std::unexpected<Problem> GapRefused(std::string detail) {
  return Refuse(ProblemCode::HoleNotContents, std::move(detail));
}

// The span of the last /Contents value of the dictionary object that starts at `offset`.
Checked<Span> ContentsSpan(std::shared_ptr<InputSource> input, qpdf_offset_t offset, QPDFObjGen id) {
  input->seek(offset, SEEK_SET);
  DictionaryTokens tokens(input);
  const Span number = tokens.Next(), generation = tokens.Next(), keyword = tokens.Next(), open = tokens.Next();
  if (number.type != QPDFTokenizer::tt_integer || number.raw != std::to_string(id.getObj()) ||
      generation.type != QPDFTokenizer::tt_integer || generation.raw != std::to_string(id.getGen()) ||
      keyword.raw != "obj" || open.type != QPDFTokenizer::tt_dict_open) {
    return GapRefused("the signature dictionary is not where the cross-reference places it");
  }
  std::optional<Span> contents;
  for (;;) {
    const Span key = tokens.Next();
    if (key.type == QPDFTokenizer::tt_dict_close) break;
    if (key.type != QPDFTokenizer::tt_name) return GapRefused("the signature dictionary does not parse");
    const auto value = ReadValue(tokens);
    if (!value) return GapRefused("the signature dictionary does not parse");
    // Of repeated keys the reader keeps the last.
    if (key.value == "/Contents") contents = value;
  }
  if (!contents) return GapRefused("the signature dictionary has no /Contents");
  return *contents;
}

void AddLock(QPDFObjectHandle params, Permissions& permissions) {
  if (!params.isDictionary()) return;
  const std::string action = NameOf(KeyOf(params, "/Action"));
  Permissions::FieldLock lock;
  if (action == "/All") {
    lock.action = Permissions::FieldLock::Action::All;
  } else if (action == "/Include" || action == "/Exclude") {
    lock.action =
        action == "/Include" ? Permissions::FieldLock::Action::Include : Permissions::FieldLock::Action::Exclude;
    QPDFObjectHandle names = KeyOf(params, "/Fields");
    for (int i = 0; names.isArray() && i < names.getArrayNItems(); ++i) {
      if (names.getArrayItem(i).isString()) lock.fields.insert(names.getArrayItem(i).getUTF8Value());
    }
  } else {
    return;
  }
  permissions.locks.push_back(std::move(lock));
}

}  // namespace

QPDFObjectHandle KeyOf(QPDFObjectHandle object, const std::string& key) {
  if (object.isStream()) return object.getDict().getKey(key);
  return object.isDictionary() ? object.getKey(key) : QPDFObjectHandle::newNull();
}

void VisitPageTree(QPDF& document, const std::function<void(QPDFObjectHandle node, bool isPage)>& visit) {
  std::set<QPDFObjGen> seen;
  std::vector<QPDFObjectHandle> stack{KeyOf(document.getRoot(), "/Pages")};
  for (size_t steps = 0; !stack.empty() && steps < kMaxPageTreeSteps; ++steps) {
    QPDFObjectHandle node = stack.back();
    stack.pop_back();
    if (!node.isDictionary() || !node.isIndirect() || !seen.insert(node.getObjGen()).second) continue;
    QPDFObjectHandle kids = KeyOf(node, "/Kids");
    visit(node, !kids.isArray());
    for (int i = kids.isArray() ? kids.getArrayNItems() - 1 : -1; i >= 0; --i) stack.push_back(kids.getArrayItem(i));
  }
}

void VisitFields(QPDF& document, const std::function<void(const FormField&)>& visit) {
  QPDFObjectHandle form = KeyOf(document.getRoot(), "/AcroForm");
  std::set<QPDFObjGen> seen;
  if (form.isDictionary()) WalkFields(KeyOf(form, "/Fields"), "", "", 0, seen, visit);
  VisitPageTree(document, [&](QPDFObjectHandle page, bool isPage) {
    QPDFObjectHandle annotations = KeyOf(page, "/Annots");
    for (int i = 0; isPage && annotations.isArray() && i < annotations.getArrayNItems(); ++i) {
      QPDFObjectHandle widget = annotations.getArrayItem(i);
      if (!widget.isIndirect() || !KeyOf(widget, "/Subtype").isNameAndEquals("/Widget") ||
          !seen.insert(widget.getObjGen()).second) {
        continue;
      }
      const FormField node = FieldOfWidget(widget);
      if (node.dictionary.getObjGen() != widget.getObjGen() && !seen.insert(node.dictionary.getObjGen()).second)
        continue;
      visit(node);
    }
  });
}

std::vector<SignatureField> SignatureFields(QPDF& document) {
  std::vector<SignatureField> found;
  std::set<QPDFObjGen> values;
  VisitFields(document, [&](const FormField& node) {
    QPDFObjectHandle value = KeyOf(node.dictionary, "/V");
    // A field holding a signature value is reported however broken its place in the tree is (one
    // that names itself among its kids is no terminal field), and each value once.
    if (node.type != "/Sig" || !value.isDictionary()) return;
    if (value.isIndirect() && !values.insert(value.getObjGen()).second) return;
    SignatureField field;
    field.name = node.name;
    field.field = node.dictionary.getObjGen();
    field.value = value.isIndirect() ? value.getObjGen() : QPDFObjGen();
    field.subFilter = NameOf(KeyOf(value, "/SubFilter"));
    field.timeStamp = NameOf(KeyOf(value, "/Type")) == "/DocTimeStamp" || field.subFilter == "/ETSI.RFC3161";
    found.push_back(std::move(field));
  });
  return found;
}

Checked<ByteRange> ReadByteRange(QPDFObjectHandle signature, std::uint64_t fileSize) {
  QPDFObjectHandle range = KeyOf(signature, "/ByteRange");
  if (range.isNull() || (range.isArray() && range.getArrayNItems() == 0)) return Refuse(ProblemCode::ByteRangeMissing);
  if (!range.isArray() || range.getArrayNItems() != 4) {
    return Refuse(ProblemCode::ByteRangeMalformed, "it is not four numbers");
  }
  long long n[4];
  for (int i = 0; i < 4; ++i) {
    QPDFObjectHandle item = range.getArrayItem(i);
    if (!item.isInteger() || item.getIntValue() < 0) {
      return Refuse(ProblemCode::ByteRangeMalformed, "it is not four whole numbers");
    }
    n[i] = item.getIntValue();
  }
  const auto start = static_cast<std::uint64_t>(n[0]), gapStart = static_cast<std::uint64_t>(n[1]),
             gapEnd = static_cast<std::uint64_t>(n[2]), length = static_cast<std::uint64_t>(n[3]);
  if (start != 0) return Refuse(ProblemCode::ByteRangeMalformed, "it does not start at the file's first byte");
  if (gapStart == 0 || gapEnd < gapStart + 2 || gapEnd > fileSize || length > fileSize - gapEnd) {
    return Refuse(ProblemCode::ByteRangeMalformed, "its ranges do not lie in order within the file");
  }
  return ByteRange{gapStart, gapEnd, gapEnd + length};
}

Checked<Bytes> ReadGap(const PdfFile& file, const ByteRange& range) {
  const std::uint64_t length = range.gapEnd - range.gapStart;
  if (length > 2 * kMaxSignatureBytes + 2) return Refuse(ProblemCode::ContentsMalformed, "it is too large");
  Bytes text(static_cast<size_t>(length));
  if (auto r = file.ReadInto(range.gapStart, text.data(), text.size()); !r) {
    return Refuse(ProblemCode::ContentsMalformed, r.error().message);
  }
  if (text.front() != '<' || text.back() != '>') {
    return Refuse(ProblemCode::HoleNotContents, "the gap is not a hexadecimal string");
  }
  if (length == 2) return Refuse(ProblemCode::ContentsMissing);
  if (length % 2 != 0) return Refuse(ProblemCode::ContentsMalformed, "it has an odd number of hexadecimal digits");
  Bytes value;
  value.reserve(static_cast<size_t>(length / 2 - 1));
  for (size_t i = 1; i + 1 < text.size(); i += 2) {
    const int high = HexValue(text[i]), low = HexValue(text[i + 1]);
    if (high < 0 || low < 0) return Refuse(ProblemCode::ContentsMalformed, "it holds more than hexadecimal digits");
    value.push_back(static_cast<std::uint8_t>(high * 16 + low));
  }
  return value;
}

Checked<void> CheckGap(const PdfFile& file, QPDF& signedRevision, QPDFObjGen signature, const ByteRange& range) {
  const auto table = signedRevision.getXRefTable();
  const auto entry = table.find(signature);
  if (entry == table.end() || entry->second.getType() != 1) {
    return GapRefused("the signature dictionary is not an object of its own in the signed version");
  }
  const qpdf_offset_t offset = entry->second.getOffset() + static_cast<qpdf_offset_t>(file.headerAt());
  try {
    const auto contents = ContentsSpan(file.Prefix(range.end), offset, signature);
    if (!contents) return std::unexpected(contents.error());
    if (contents->type != QPDFTokenizer::tt_string || contents->raw.empty() || contents->raw.front() != '<') {
      return Refuse(ProblemCode::ContentsMalformed, "it is not a hexadecimal string");
    }
    if (static_cast<std::uint64_t>(contents->start) != range.gapStart ||
        static_cast<std::uint64_t>(contents->end) != range.gapEnd) {
      return GapRefused("the gap is not where the signature dictionary holds its /Contents");
    }
  } catch (const std::exception& e) {
    return GapRefused(e.what());
  }
  return {};
}

bool Permissions::Locks(const std::string& fieldName) const {
  return std::any_of(locks.begin(), locks.end(), [&](const FieldLock& lock) {
    switch (lock.action) {
      case FieldLock::Action::All: return true;
      case FieldLock::Action::Include: return lock.fields.count(fieldName) > 0;
      case FieldLock::Action::Exclude: break;
    }
    return lock.fields.count(fieldName) == 0;
  });
}

Permissions PermissionsOf(QPDF& signedRevision, const SignatureField& field) {
  Permissions permissions;
  QPDFObjectHandle signature = signedRevision.getObject(field.value);
  QPDFObjectHandle certified = KeyOf(KeyOf(signedRevision.getRoot(), "/Perms"), "/DocMDP");
  const bool certification = certified.isIndirect() && certified.getObjGen() == field.value;
  if (certification) permissions.docMdp = 2;
  QPDFObjectHandle references = KeyOf(signature, "/Reference");
  for (int i = 0; references.isArray() && i < references.getArrayNItems(); ++i) {
    QPDFObjectHandle reference = references.getArrayItem(i);
    const std::string method = NameOf(KeyOf(reference, "/TransformMethod"));
    QPDFObjectHandle params = KeyOf(reference, "/TransformParams");
    if (method == "/DocMDP" && certification) {
      QPDFObjectHandle p = KeyOf(params, "/P");
      if (p.isInteger() && p.getIntValue() >= 1 && p.getIntValue() <= 3)
        permissions.docMdp = static_cast<int>(p.getIntValue());
    } else if (method == "/FieldMDP") {
      AddLock(params, permissions);
    }
  }
  // This program's own approval signatures name FieldMDP in the dictionary itself.
  if (NameOf(KeyOf(signature, "/TransformMethod")) == "/FieldMDP")
    AddLock(KeyOf(signature, "/TransformParams"), permissions);
  if (field.field.isIndirect()) AddLock(KeyOf(signedRevision.getObject(field.field), "/Lock"), permissions);
  return permissions;
}

}  // namespace orvel::pdf::verify
