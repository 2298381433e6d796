#include "pdf/verify/changes.h"

#include <openssl/evp.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <qpdf/Pipeline.hh>

namespace orvel::pdf::verify {
namespace {

// Nesting deeper than this compares as different: no real document has it.
constexpr int kMaxCompareDepth = 64;
// A walk of the object graph stops after this many steps, whatever the document holds.
constexpr size_t kMaxWalkSteps = 4'000'000;
constexpr size_t kMaxProblems = 8;

using Handle = QPDFObjectHandle;

std::string Id(QPDFObjGen og) {
  return "object " + std::to_string(og.getObj()) + " " + std::to_string(og.getGen());
}

// The SHA-256 of what passes through it.
class HashPipeline : public Pipeline {
 public:
  HashPipeline() : Pipeline("compare", nullptr), ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr);
  }
  void write(unsigned char const* data, size_t length) override { EVP_DigestUpdate(ctx_.get(), data, length); }
  void finish() override {}
  Bytes Digest() {
    Bytes out(32);
    EVP_DigestFinal_ex(ctx_.get(), out.data(), nullptr);
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

// A stream's data as the file holds it, hashed as it streams by; none when it does not read.
std::optional<Bytes> RawDigest(Handle stream) {
  HashPipeline hash;
  if (!stream.pipeStreamData(&hash, nullptr, 0, qpdf_dl_none, true)) return std::nullopt;
  return hash.Digest();
}

std::set<std::string> KeysOf(Handle a, Handle b) {
  std::set<std::string> keys;
  if (a.isDictionary()) keys = a.getKeys();
  if (b.isDictionary()) {
    for (const auto& k : b.getKeys()) keys.insert(k);
  }
  return keys;
}

// Whether two values read the same. Inside them a reference equals only the same reference: the
// objects it names are judged on their own when an update redefines them.
bool Same(Handle a, Handle b, int depth = 0) {
  if (depth > 0 && (a.isIndirect() || b.isIndirect())) {
    return a.isIndirect() && b.isIndirect() && a.getObjGen() == b.getObjGen();
  }
  if (depth > kMaxCompareDepth || a.getTypeCode() != b.getTypeCode()) return false;
  switch (a.getTypeCode()) {
    case ::ot_null: return true;
    case ::ot_boolean: return a.getBoolValue() == b.getBoolValue();
    case ::ot_integer: return a.getIntValue() == b.getIntValue();
    case ::ot_real: return a.getRealValue() == b.getRealValue();
    case ::ot_name: return a.getName() == b.getName();
    case ::ot_string: return a.getStringValue() == b.getStringValue();
    case ::ot_array: {
      if (a.getArrayNItems() != b.getArrayNItems()) return false;
      for (int i = 0; i < a.getArrayNItems(); ++i) {
        if (!Same(a.getArrayItem(i), b.getArrayItem(i), depth + 1)) return false;
      }
      return true;
    }
    case ::ot_dictionary: {
      for (const auto& key : KeysOf(a, b)) {
        if (!Same(KeyOf(a, key), KeyOf(b, key), depth + 1)) return false;
      }
      return true;
    }
    case ::ot_stream: {
      if (!Same(a.getDict(), b.getDict(), depth)) return false;
      const auto x = RawDigest(a), y = RawDigest(b);
      return x && y && *x == *y;
    }
    default: return false;
  }
}

// Whether `now` keeps everything `old` holds, and may hold more (a form's default resources
// gaining a font).
bool Extends(Handle old, Handle now, int depth = 0) {
  if (depth > kMaxCompareDepth) return false;
  if (!old.isDictionary() || !now.isDictionary() || (depth > 0 && (old.isIndirect() || now.isIndirect()))) {
    return Same(old, now, depth);
  }
  for (const auto& key : old.getKeys()) {
    if (!Extends(KeyOf(old, key), KeyOf(now, key), depth + 1)) return false;
  }
  return true;
}

// Visits what `from` refers to, directly or through other objects. `enter` sees each object of
// its own once, `from` too when it is one, and says whether to look inside it; values under
// `skip` keys are not followed.
void WalkReferences(std::vector<Handle> from, const std::function<bool(Handle)>& enter,
                    const std::set<std::string>& skip = {}) {
  std::set<QPDFObjGen> seen;
  std::vector<Handle> stack = std::move(from);
  for (size_t steps = 0; !stack.empty() && steps < kMaxWalkSteps; ++steps) {
    Handle h = stack.back();
    stack.pop_back();
    if (h.isIndirect()) {
      if (!seen.insert(h.getObjGen()).second || !enter(h)) continue;
    }
    if (h.isArray()) {
      for (int i = h.getArrayNItems() - 1; i >= 0; --i) stack.push_back(h.getArrayItem(i));
    } else if (h.isDictionary() || h.isStream()) {
      Handle dict = h.isStream() ? h.getDict() : h;
      for (const auto& key : dict.getKeys()) {
        if (!skip.count(key)) stack.push_back(KeyOf(dict, key));
      }
    }
  }
}

std::vector<Handle> Items(Handle array) {
  std::vector<Handle> out;
  for (int i = 0; array.isArray() && i < array.getArrayNItems(); ++i) out.push_back(array.getArrayItem(i));
  return out;
}

std::set<QPDFObjGen> IdsOf(Handle array) {
  std::set<QPDFObjGen> out;
  for (const Handle& item : Items(array)) {
    if (item.isIndirect()) out.insert(item.getObjGen());
  }
  return out;
}

// What a later version of a list holds that the earlier did not, and what it lost: objects of
// their own compare by number, values written in place by content.
struct ListChange {
  std::vector<Handle> added, removed;
};
ListChange Compare(Handle old, Handle now) {
  const std::vector<Handle> before = Items(old), after = Items(now);
  const auto missing = [](const std::vector<Handle>& from, const std::vector<Handle>& in) {
    std::set<QPDFObjGen> ids;
    std::vector<Handle> direct;
    for (const Handle& item : in) {
      if (item.isIndirect()) {
        ids.insert(item.getObjGen());
      } else {
        direct.push_back(item);
      }
    }
    std::vector<Handle> out;
    for (const Handle& item : from) {
      const bool found = item.isIndirect() ? ids.count(item.getObjGen()) > 0
                                           : std::any_of(direct.begin(), direct.end(),
                                                         [&](const Handle& d) { return Same(d, item, 1); });
      if (!found) out.push_back(item);
    }
    return out;
  };
  return {missing(after, before), missing(before, after)};
}

// The parts objects play in one version of the document.
struct Index {
  struct Field {
    std::string name;
    bool signature = false;
    bool timeStamp = false;  // a signature field whose value is a document time stamp
  };
  QPDFObjGen form, fieldList;
  std::map<QPDFObjGen, Field> fields;                             // field dictionaries and their widgets
  std::map<QPDFObjGen, int> pages, annotations, annotationLists;  // to the page's number, from 1
  std::map<QPDFObjGen, std::string> pageParts;                    // a page's content streams and resources, named
  std::set<QPDFObjGen> pageTree, signatureValues, store;
};

void IndexPages(QPDF& document, Index& index) {
  VisitPageTree(document, [&index](Handle node, bool isPage) {
    if (!isPage) {
      index.pageTree.insert(node.getObjGen());
      return;
    }
    const int number = static_cast<int>(index.pages.size()) + 1;
    index.pages.emplace(node.getObjGen(), number);
    const std::string page = " of page " + std::to_string(number);
    Handle contents = KeyOf(node, "/Contents");
    std::set<QPDFObjGen> streams = IdsOf(contents);
    if (contents.isIndirect()) streams.insert(contents.getObjGen());
    for (const QPDFObjGen& og : streams) index.pageParts.emplace(og, "the content" + page);
    if (Handle resources = KeyOf(node, "/Resources"); resources.isIndirect()) {
      index.pageParts.emplace(resources.getObjGen(), "the resources" + page);
    }
    Handle annotations = KeyOf(node, "/Annots");
    if (annotations.isIndirect()) index.annotationLists.emplace(annotations.getObjGen(), number);
    for (const QPDFObjGen& og : IdsOf(annotations)) index.annotations.emplace(og, number);
  });
}

void IndexForm(QPDF& document, Index& index) {
  Handle form = KeyOf(document.getRoot(), "/AcroForm");
  if (form.isIndirect()) index.form = form.getObjGen();
  if (Handle list = KeyOf(form, "/Fields"); list.isIndirect()) index.fieldList = list.getObjGen();
  VisitFields(document, [&index](const FormField& node) {
    Handle value = KeyOf(node.dictionary, "/V");
    Index::Field field{
        node.name, node.type == "/Sig",
        node.type == "/Sig" && value.isDictionary() && KeyOf(value, "/Type").isNameAndEquals("/DocTimeStamp")};
    if (field.signature && value.isIndirect()) index.signatureValues.insert(value.getObjGen());
    if (node.dictionary.isIndirect()) index.fields.emplace(node.dictionary.getObjGen(), field);
    if (!node.terminal) return;
    for (const QPDFObjGen& widget : IdsOf(KeyOf(node.dictionary, "/Kids"))) index.fields.emplace(widget, field);
  });
}

Index IndexOf(QPDF& document) {
  Index index;
  IndexPages(document, index);
  IndexForm(document, index);
  WalkReferences({KeyOf(document.getRoot(), "/DSS")}, [&index](Handle h) {
    index.store.insert(h.getObjGen());
    return true;
  });
  return index;
}

class Judge {
 public:
  Judge(QPDF& signedVersion, QPDF& current, std::set<QPDFObjGen> changed, const Permissions& permissions)
      : signed_(signedVersion),
        current_(current),
        changed_(std::move(changed)),
        permissions_(permissions),
        before_(IndexOf(signedVersion)),
        now_(IndexOf(current)),
        signedTable_(signedVersion.getXRefTable()),
        currentTable_(current.getXRefTable()) {}

  ChangeCheck Run() {
    JudgeCatalog(signed_.getRoot(), current_.getRoot());
    if (!Same(KeyOf(signed_.getTrailer(), "/Encrypt"), KeyOf(current_.getTrailer(), "/Encrypt"))) {
      Disallow("the document's encryption");
    }
    if (!Same(KeyOf(signed_.getTrailer(), "/Info"), KeyOf(current_.getTrailer(), "/Info"), 1)) {
      Disallow("the document information");
    }
    for (const QPDFObjGen& og : changed_) {
      if (!InSigned(og)) {
        // A reference the signed version held to nothing now reaches what the update added.
        if (ReferredToBefore(og)) Disallow(Id(og) + ", which the signed version referred to before it existed");
      } else if (og != signed_.getRoot().getObjGen()) {
        JudgeReplaced(og);
      }
    }
    return std::move(check_);
  }

 private:
  bool SigningAllowed() const { return permissions_.docMdp != 1; }
  bool FillingAllowed() const { return permissions_.docMdp != 1; }
  bool AnnotatingAllowed() const { return permissions_.docMdp == 0 || permissions_.docMdp == 3; }

  static bool InUse(const std::map<QPDFObjGen, QPDFXRefEntry>& table, QPDFObjGen og) {
    const auto entry = table.find(og);
    return entry != table.end() && (entry->second.getType() == 1 || entry->second.getType() == 2);
  }
  bool InSigned(QPDFObjGen og) const { return InUse(signedTable_, og); }
  Handle Current(QPDFObjGen og) { return InUse(currentTable_, og) ? current_.getObject(og) : Handle::newNull(); }

  void Add(ProblemCode code, std::string what) {
    check_.disallowed = true;
    if (check_.problems.size() >= kMaxProblems) return;
    for (const Problem& p : check_.problems) {
      if (p.code == code && p.detail == what) return;
    }
    check_.problems.push_back({code, std::move(what)});
  }
  void Disallow(std::string what) { Add(ProblemCode::LaterChangeDisallowed, std::move(what)); }

  // The objects the signed version shows: everything its pages and its form reach.
  bool Shown(QPDFObjGen og) {
    if (!shown_) {
      shown_.emplace();
      for (const char* key : {"/Pages", "/AcroForm"}) {
        WalkReferences({KeyOf(signed_.getRoot(), key)}, [this](Handle h) {
          shown_->insert(h.getObjGen());
          return true;
        });
      }
    }
    return shown_->count(og) > 0;
  }

  // Whatever the current version's document refers to.
  bool Used(QPDFObjGen og) {
    if (!used_) {
      used_.emplace();
      WalkReferences({current_.getTrailer()}, [this](Handle h) {
        used_->insert(h.getObjGen());
        return true;
      });
    }
    return used_->count(og) > 0;
  }

  // Every reference the signed version holds, those to objects it lacks too.
  bool ReferredToBefore(QPDFObjGen og) {
    if (!referred_) {
      referred_.emplace();
      WalkReferences({signed_.getTrailer()}, [this](Handle h) {
        referred_->insert(h.getObjGen());
        return true;
      });
    }
    return referred_->count(og) > 0;
  }

  // What an allowed change brings into view must be new, or shown by the signed version already.
  // `value` itself may be an object the signed version has: what it holds now is looked at.
  void CheckShows(Handle value) {
    static const std::set<std::string> kBackLinks = {"/P", "/Parent"};
    std::vector<Handle> held;
    if (value.isArray()) held = Items(value);
    Handle dictionary = value.isStream() ? value.getDict() : value;
    for (const auto& key : dictionary.isDictionary() ? dictionary.getKeys() : std::set<std::string>()) {
      if (!kBackLinks.count(key)) held.push_back(dictionary.getKey(key));
    }
    WalkReferences(
        std::move(held),
        [this](Handle h) {
          const QPDFObjGen og = h.getObjGen();
          if (!InSigned(og)) return true;
          if (!Shown(og)) Add(ProblemCode::HiddenContentShown, Id(og));
          return false;
        },
        kBackLinks);
  }

  std::string Describe(QPDFObjGen og) const {
    const auto part = before_.pageParts.find(og);
    return part != before_.pageParts.end() ? part->second + " (" + Id(og) + ")"
                                           : Id(og) + ", which the signed version shows";
  }

  void JudgeReplaced(QPDFObjGen og) {
    Handle old = signed_.getObject(og);
    Handle now = Current(og);
    if (Same(old, now)) return;
    if (before_.signatureValues.count(og)) {
      Disallow("the dictionary of a signature (" + Id(og) + ")");
    } else if (og == before_.form) {
      JudgeForm(old, now);
    } else if (og == before_.fieldList) {
      JudgeFieldList(old, now);
    } else if (const auto field = before_.fields.find(og); field != before_.fields.end()) {
      JudgeField(field->second, old, now);
    } else if (const auto a = before_.annotations.find(og); a != before_.annotations.end()) {
      JudgeAnnotation(now, a->second);
    } else if (const auto list = before_.annotationLists.find(og); list != before_.annotationLists.end()) {
      JudgeAnnotationList(old, now, list->second);
    } else if (const auto page = before_.pages.find(og); page != before_.pages.end()) {
      JudgePage(old, now, page->second);
    } else if (before_.pageTree.count(og)) {
      Disallow("the page tree (" + Id(og) + ")");
    } else if (before_.store.count(og)) {
      // the security store is for validation data, which may always be added
    } else if (Shown(og)) {
      Disallow(Describe(og));
    } else if (Used(og)) {
      Disallow(Id(og) + ", which the document uses");
    }
  }

  void JudgeCatalog(Handle old, Handle now) {
    for (const auto& key : KeysOf(old, now)) {
      if (Same(KeyOf(old, key), KeyOf(now, key), 1)) continue;
      if (key == "/AcroForm") {
        JudgeForm(KeyOf(old, key), KeyOf(now, key));
      } else if (key != "/DSS" && key != "/Extensions") {
        Disallow("the document catalog's " + key);
      }
    }
  }

  void JudgeForm(Handle old, Handle now) {
    for (const auto& key : KeysOf(old, now)) {
      if (Same(KeyOf(old, key), KeyOf(now, key), 1)) continue;
      if (key == "/Fields") {
        JudgeFieldList(KeyOf(old, key), KeyOf(now, key));
      } else if (key == "/DR") {
        if (!Extends(KeyOf(old, key), KeyOf(now, key))) Disallow("the form's default resources");
      } else if (key != "/SigFlags") {
        Disallow("the form's " + key);
      }
    }
  }

  void JudgeFieldList(Handle old, Handle now) {
    const ListChange change = Compare(old, now);
    if (!change.removed.empty()) Disallow("the removal of a form field");
    for (const Handle& field : change.added) JudgeNewField(field);
  }

  void JudgeNewField(Handle field) {
    const auto known = field.isIndirect() ? now_.fields.find(field.getObjGen()) : now_.fields.end();
    if (known == now_.fields.end() || !known->second.signature) {
      Disallow("a new form field");
    } else if (!known->second.timeStamp && !SigningAllowed()) {
      Disallow("a new signature field, which the certification does not allow");
    }
    CheckShows(field);
  }

  void JudgePage(Handle old, Handle now, int number) {
    for (const auto& key : KeysOf(old, now)) {
      if (Same(KeyOf(old, key), KeyOf(now, key), 1)) continue;
      if (key == "/Annots") {
        JudgeAnnotationList(KeyOf(old, key), KeyOf(now, key), number);
      } else {
        Disallow("page " + std::to_string(number) + "'s " + key);
      }
    }
  }

  void JudgeAnnotationList(Handle old, Handle now, int page) {
    const ListChange change = Compare(old, now);
    const std::string where = " on page " + std::to_string(page);
    for (const Handle& gone : change.removed) {
      if (!AnnotatingAllowed() || (gone.isIndirect() && before_.fields.count(gone.getObjGen()))) {
        Disallow("the removal of an annotation" + where);
      }
    }
    for (const Handle& annotation : change.added) JudgeNewAnnotation(annotation, where);
  }

  void JudgeNewAnnotation(Handle annotation, const std::string& where) {
    const bool own = annotation.isIndirect();
    const auto field = own ? now_.fields.find(annotation.getObjGen()) : now_.fields.end();
    if (field != now_.fields.end() || KeyOf(annotation, "/Subtype").isNameAndEquals("/Widget")) {
      if (field == now_.fields.end() || !field->second.signature || before_.fields.count(annotation.getObjGen())) {
        Disallow("a new widget of a form field" + where);
      } else if (!field->second.timeStamp && !SigningAllowed()) {
        Disallow("a new signature" + where + ", which the certification does not allow");
      }
    } else if (!AnnotatingAllowed()) {
      const std::string subtype =
          KeyOf(annotation, "/Subtype").isName() ? " " + KeyOf(annotation, "/Subtype").getName() : "";
      Disallow("a new annotation" + subtype + where + ", which the certification does not allow");
    }
    CheckShows(annotation);
  }

  void JudgeAnnotation(Handle now, int page) {
    if (!AnnotatingAllowed()) Disallow("an annotation on page " + std::to_string(page));
    CheckShows(now);
  }

  // A field dictionary, or a widget of one, that the signed version holds.
  void JudgeField(const Index::Field& field, Handle old, Handle now) {
    static const std::set<std::string> kValue = {"/V", "/AS", "/AP", "/MK", "/DA", "/RV"};
    static const std::set<std::string> kAnnotation = {"/F", "/Rect", "/Border",   "/BS", "/C",
                                                      "/M", "/NM",   "/Contents", "/P",  "/StructParent"};
    const std::string name = "'" + field.name + "'";
    const bool locked = permissions_.Locks(field.name);
    bool valueAllowed = FillingAllowed() && !locked;
    if (field.signature) {
      // An empty signature field may be signed; a signed one keeps its signature.
      const bool stamping =
          KeyOf(now, "/V").isDictionary() && KeyOf(KeyOf(now, "/V"), "/Type").isNameAndEquals("/DocTimeStamp");
      valueAllowed = KeyOf(old, "/V").isNull() && (SigningAllowed() || stamping);
    }
    for (const auto& key : KeysOf(old, now)) {
      if (Same(KeyOf(old, key), KeyOf(now, key), 1)) continue;
      if (kValue.count(key)) {
        if (!valueAllowed) {
          Disallow((field.signature ? "the signature of field " : "the value of field ") + name +
                   (locked && !field.signature ? ", which the signature locks" : ""));
        }
      } else if (kAnnotation.count(key)) {
        if (!AnnotatingAllowed()) Disallow("the widget of field " + name);
      } else {
        Disallow("field " + name + "'s " + key);
      }
    }
    CheckShows(now);
  }

  QPDF& signed_;
  QPDF& current_;
  const std::set<QPDFObjGen> changed_;
  const Permissions& permissions_;
  const Index before_;
  const Index now_;
  const std::map<QPDFObjGen, QPDFXRefEntry> signedTable_;
  const std::map<QPDFObjGen, QPDFXRefEntry> currentTable_;
  std::optional<std::set<QPDFObjGen>> shown_;
  std::optional<std::set<QPDFObjGen>> used_;
  std::optional<std::set<QPDFObjGen>> referred_;
  ChangeCheck check_;
};

}  // namespace

std::set<QPDFObjGen> ChangedObjects(QPDF& signedVersion, QPDF& current) {
  const auto before = signedVersion.getXRefTable(), after = current.getXRefTable();
  const auto same = [](const QPDFXRefEntry& a, const QPDFXRefEntry& b) {
    if (a.getType() != b.getType()) return false;
    if (a.getType() == 1) return a.getOffset() == b.getOffset();
    if (a.getType() == 2)
      return a.getObjStreamNumber() == b.getObjStreamNumber() && a.getObjStreamIndex() == b.getObjStreamIndex();
    return true;
  };
  std::set<QPDFObjGen> changed;
  for (const auto& [og, entry] : after) {
    const auto old = before.find(og);
    if (old == before.end() || !same(old->second, entry)) changed.insert(og);
  }
  for (const auto& [og, entry] : before) {
    if (!after.count(og)) changed.insert(og);
  }
  std::set<int> streams;
  for (const QPDFObjGen& og : changed) streams.insert(og.getObj());
  for (const auto& [og, entry] : after) {
    if (entry.getType() == 2 && streams.count(entry.getObjStreamNumber())) changed.insert(og);
  }
  return changed;
}

ChangeCheck ClassifyChanges(QPDF& signedVersion, QPDF& current, const std::set<QPDFObjGen>& laterUpdates,
                            const Permissions& permissions) {
  std::set<QPDFObjGen> changed = ChangedObjects(signedVersion, current);
  changed.insert(laterUpdates.begin(), laterUpdates.end());
  return Judge(signedVersion, current, std::move(changed), permissions).Run();
}

}  // namespace orvel::pdf::verify
