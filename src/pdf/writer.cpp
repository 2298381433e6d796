#include "pdf/writer.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <set>

#include "pdf/cms.h"
#include "utils/fd.h"
#include "utils/utf8.h"

namespace orvel::pdf {
namespace {

constexpr size_t kChunk = 1 << 20;
constexpr size_t kByteRangeWidth = 64;  // "0 A B C" padded with blanks: any 64-bit offsets fit

std::string SysError(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

Status ReadAt(int fd, std::uint64_t offset, std::uint8_t* into, size_t length) {
  while (length > 0) {
    const ssize_t n = ::pread(fd, into, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SysError("read"));
    if (n == 0) return Fail("read: unexpected end of file");
    into += n, offset += static_cast<std::uint64_t>(n), length -= static_cast<size_t>(n);
  }
  return {};
}

// One cross-reference entry: type 1 (offset, generation) or type 2 (object stream, index).
struct XrefRow {
  int obj = 0;
  int gen = 0;
  int type = 1;
  std::uint64_t field2 = 0;
  int field3 = 0;
};

// What the update's cross-reference section builds on. Normally the file's last section
// (qpdf has no call for it, so the file tail is read), reached through /Prev. A damaged file
// that qpdf had to recover has no section to build on: the update then lists every object
// where qpdf found it, and needs no /Prev.
struct XrefBase {
  std::optional<std::uint64_t> prev;
  bool isStream = false;
  bool endsWithNewline = false;
  std::vector<XrefRow> inherited;
};

// The offset that the file's last "startxref" names, when it names a plausible one.
Result<XrefBase> ReadFileTail(int fd, std::uint64_t size) {
  const size_t tailLength = static_cast<size_t>(std::min<std::uint64_t>(size, 4096));
  std::string tail(tailLength, '\0');
  if (auto r = ReadAt(fd, size - tailLength, reinterpret_cast<std::uint8_t*>(tail.data()), tailLength); !r) {
    return Fail(r.error());
  }
  XrefBase base;
  base.endsWithNewline = !tail.empty() && (tail.back() == '\n' || tail.back() == '\r');
  const auto at = tail.rfind("startxref");
  if (at == std::string::npos) return base;
  size_t i = at + 9;
  while (i < tail.size() && std::isspace(static_cast<unsigned char>(tail[i]))) ++i;
  size_t digits = 0;
  while (i + digits < tail.size() && std::isdigit(static_cast<unsigned char>(tail[i + digits]))) ++digits;
  if (digits == 0 || digits > 19) return base;
  const std::uint64_t offset = std::stoull(tail.substr(i, digits));
  if (offset >= size) return base;

  char head[32] = {};
  const size_t headLength = static_cast<size_t>(std::min<std::uint64_t>(sizeof head - 1, size - offset));
  if (auto r = ReadAt(fd, offset, reinterpret_cast<std::uint8_t*>(head), headLength); !r) return Fail(r.error());
  std::string_view h(head, headLength);
  while (!h.empty() && std::isspace(static_cast<unsigned char>(h.front()))) h.remove_prefix(1);
  base.prev = offset;
  base.isStream = !h.starts_with("xref");
  return base;
}

// Every object where qpdf found it, for a document whose own sections cannot be built on.
void InheritRecoveredTable(QPDF& reader, XrefBase& base) {
  base.prev.reset();
  base.isStream = false;
  for (const auto& [og, entry] : reader.getXRefTable()) {
    XrefRow row{og.getObj(), og.getGen(), entry.getType(), 0, 0};
    if (entry.getType() == 1) {
      row.field2 = static_cast<std::uint64_t>(entry.getOffset());
      row.field3 = og.getGen();
    } else if (entry.getType() == 2) {
      row.field2 = static_cast<std::uint64_t>(entry.getObjStreamNumber());
      row.field3 = entry.getObjStreamIndex();
      base.isStream = true;  // a table cannot say "inside an object stream"
    } else {
      continue;
    }
    base.inherited.push_back(row);
  }
}

// --- strings in an encrypted document ---------------------------------------------------

void Rc4(std::string_view key, std::string& data) {
  std::uint8_t s[256];
  for (int i = 0; i < 256; ++i) s[i] = static_cast<std::uint8_t>(i);
  for (int i = 0, j = 0; i < 256; ++i) {
    j = (j + s[i] + static_cast<std::uint8_t>(key[static_cast<size_t>(i) % key.size()])) & 0xFF;
    std::swap(s[i], s[j]);
  }
  for (size_t k = 0, i = 0, j = 0; k < data.size(); ++k) {
    i = (i + 1) & 0xFF;
    j = (j + s[i]) & 0xFF;
    std::swap(s[i], s[j]);
    data[k] = static_cast<char>(data[k] ^ s[(s[i] + s[j]) & 0xFF]);
  }
}

std::string AesCbc(std::string_view key, std::string_view plain) {
  unsigned char iv[16];
  RAND_bytes(iv, sizeof iv);
  const EVP_CIPHER* cipher = key.size() == 32 ? EVP_aes_256_cbc() : EVP_aes_128_cbc();
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string out(reinterpret_cast<char*>(iv), sizeof iv);
  out.resize(sizeof iv + plain.size() + 16);
  int n = 0, tail = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data()) + sizeof iv;
  EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, reinterpret_cast<const unsigned char*>(key.data()), iv);
  EVP_EncryptUpdate(ctx.get(), o, &n, reinterpret_cast<const unsigned char*>(plain.data()),
                    static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx.get(), o + n, &tail);
  out.resize(sizeof iv + static_cast<size_t>(n + tail));
  return out;
}

// Encrypts the strings of new and rewritten objects with their object's key (§7.6.2).
class StringCrypt {
 public:
  StringCrypt() = default;  // strings stay as they are
  explicit StringCrypt(QPDF& reader) {
    int R = 0, P = 0, V = 0;
    QPDF::encryption_method_e stream = QPDF::e_none, string = QPDF::e_none, file = QPDF::e_none;
    if (!reader.isEncrypted(R, P, V, stream, string, file)) return;
    R_ = R, V_ = V;
    key_ = reader.getEncryptionKey();
    // Before V4 there are no crypt filters: strings are RC4.
    method_ = V < 4 ? QPDF::e_rc4 : string;
  }

  std::string Apply(QPDFObjGen owner, std::string text) const {
    if (method_ == QPDF::e_none || method_ == QPDF::e_unknown) return text;
    const bool aes = method_ == QPDF::e_aes || method_ == QPDF::e_aesv3;
    const std::string key = QPDF::compute_data_key(key_, owner.getObj(), owner.getGen(), aes, V_, R_);
    if (aes) return AesCbc(key, text);
    Rc4(key, text);
    return text;
  }

 private:
  QPDF::encryption_method_e method_ = QPDF::e_none;
  std::string key_;
  int R_ = 0, V_ = 0;
};

// --- PDF syntax -------------------------------------------------------------------------

void AppendHexString(std::string& out, std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '<';
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  out += '>';
}

// A text string (§7.9.2.2): ASCII as it is, anything else as UTF-16BE with a byte order mark.
std::string TextString(std::string_view utf8) {
  if (std::all_of(utf8.begin(), utf8.end(), [](unsigned char c) { return c >= 0x20 && c < 0x7F; })) {
    return std::string(utf8);
  }
  std::string out = "\xFE\xFF";
  for (size_t i = 0; i < utf8.size();) {
    auto [cp, len] = DecodeUtf8(utf8, i);
    i += len;
    const auto unit = [&out](char32_t u) {
      out += static_cast<char>(u >> 8);
      out += static_cast<char>(u & 0xFF);
    };
    if (cp >= 0x10000) {
      cp -= 0x10000;
      unit(0xD800 + (cp >> 10));
      unit(0xDC00 + (cp & 0x3FF));
    } else {
      unit(cp);
    }
  }
  return out;
}

std::string Ref(QPDFObjGen og) {
  return std::to_string(og.getObj()) + " " + std::to_string(og.getGen()) + " R";
}

// Writes a direct object as PDF syntax, references as "n g R"; strings are written encrypted
// for `owner`, the object they end up in.
void Serialize(QPDFObjectHandle o, std::string& out, const StringCrypt& crypt, QPDFObjGen owner, int depth = 0) {
  if (o.isIndirect()) {
    out += Ref(o.getObjGen());
  } else if (depth > 64 || o.isNull()) {
    out += "null";
  } else if (o.isBool()) {
    out += o.getBoolValue() ? "true" : "false";
  } else if (o.isInteger()) {
    out += std::to_string(o.getIntValue());
  } else if (o.isReal()) {
    out += o.getRealValue();
  } else if (o.isName()) {
    out += o.unparse();
  } else if (o.isString()) {
    AppendHexString(out, crypt.Apply(owner, o.getStringValue()));
  } else if (o.isArray()) {
    out += '[';
    for (int i = 0; i < o.getArrayNItems(); ++i) {
      if (i) out += ' ';
      Serialize(o.getArrayItem(i), out, crypt, owner, depth + 1);
    }
    out += ']';
  } else if (o.isDictionary()) {
    out += "<<";
    for (const auto& key : o.getKeys()) {
      out += QPDFObjectHandle::newName(key).unparse();
      out += ' ';
      Serialize(o.getKey(key), out, crypt, owner, depth + 1);
      out += '\n';
    }
    out += ">>";
  } else {
    out += "null";  // streams and content-stream tokens never stand as direct values
  }
}

// --- the document's form ----------------------------------------------------------------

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

QPDFObjectHandle FirstPage(QPDF& reader) {
  QPDFObjectHandle node = reader.getRoot().getKey("/Pages");
  for (int depth = 0; depth < 64 && node.isDictionary(); ++depth) {
    if (node.getKey("/Type").isName() && node.getKey("/Type").getName() == "/Page") return node;
    QPDFObjectHandle kids = node.getKey("/Kids");
    if (!kids.isArray() || kids.getArrayNItems() == 0) break;
    node = kids.getArrayItem(0);
  }
  return QPDFObjectHandle::newNull();
}

// An array holding the items of `existing` (when it is one) and then `added`.
std::string ArrayWith(QPDFObjectHandle existing, const std::string& added, const StringCrypt& crypt, QPDFObjGen owner) {
  std::string out = "[";
  if (existing.isArray()) {
    for (int i = 0; i < existing.getArrayNItems(); ++i) {
      Serialize(existing.getArrayItem(i), out, crypt, owner);
      out += ' ';
    }
  }
  return out + added + "]";
}

// A dictionary with some keys replaced or added.
std::string DictionaryWith(QPDFObjectHandle dict, const std::vector<std::pair<std::string, std::string>>& changes,
                           const StringCrypt& crypt, QPDFObjGen owner) {
  std::string out = "<<";
  if (dict.isDictionary()) {
    for (const auto& key : dict.getKeys()) {
      if (std::any_of(changes.begin(), changes.end(), [&](const auto& c) { return c.first == key; })) continue;
      out += QPDFObjectHandle::newName(key).unparse() + " ";
      Serialize(dict.getKey(key), out, crypt, owner);
      out += '\n';
    }
  }
  for (const auto& [key, value] : changes) out += key + " " + value + "\n";
  return out + ">>";
}

// --- the update -------------------------------------------------------------------------

struct PlannedObject {
  QPDFObjGen id;
  std::string body;  // for the signature dictionary: its text around the two placeholders
  bool isSignature = false;
};

struct Plan {
  std::vector<PlannedObject> objects;  // the signature dictionary first
  std::string signatureHead;           // before /ByteRange
  std::string signatureTail;           // after /Contents
  std::string trailerEntries;          // /Root /Info /ID /Encrypt
  int size = 0;                        // the new /Size
};

struct Layout {
  std::string text;
  size_t byteRangeAt = 0;  // the blank field inside "/ByteRange [ ... ]"
  size_t contentsAt = 0;   // the "<" of /Contents
  size_t contentsLength = 0;
};

std::string Padded(std::uint64_t value, size_t width) {
  std::string s = std::to_string(value);
  return std::string(width - s.size(), '0') + s;
}

std::string BigEndian(std::uint64_t value, int width) {
  std::string out(static_cast<size_t>(width), '\0');
  for (int i = width - 1; i >= 0; --i, value >>= 8) out[static_cast<size_t>(i)] = static_cast<char>(value & 0xFF);
  return out;
}

Result<Layout> Lay(const Plan& plan, size_t contentsHexDigits, std::uint64_t sourceSize, const XrefBase& base) {
  Layout layout;
  std::string& t = layout.text;
  if (!base.endsWithNewline) t += '\n';
  std::vector<XrefRow> rows;
  for (const auto& object : plan.objects) {
    rows.push_back({object.id.getObj(), object.id.getGen(), 1, sourceSize + t.size(), object.id.getGen()});
    t += std::to_string(object.id.getObj()) + " " + std::to_string(object.id.getGen()) + " obj\n";
    if (object.isSignature) {
      t += plan.signatureHead + "/ByteRange [";
      layout.byteRangeAt = t.size();
      t += std::string(kByteRangeWidth, ' ') + "]\n/Contents ";
      layout.contentsAt = t.size();
      t += '<' + std::string(contentsHexDigits, '0') + '>';
      layout.contentsLength = t.size() - layout.contentsAt;
      t += plan.signatureTail;
    } else {
      t += object.body;
    }
    t += "\nendobj\n";
  }
  for (const auto& row : base.inherited) {
    if (std::none_of(rows.begin(), rows.end(), [&](const XrefRow& r) { return r.obj == row.obj; })) rows.push_back(row);
  }
  std::sort(rows.begin(), rows.end(), [](const XrefRow& a, const XrefRow& b) { return a.obj < b.obj; });

  const std::uint64_t xrefAt = sourceSize + t.size();
  const std::string prev = base.prev ? "/Prev " + std::to_string(*base.prev) + "\n" : std::string();
  if (!base.isStream) {
    t += "xref\n";
    if (!base.prev) t += "0 1\n0000000000 65535 f\r\n";  // a complete table starts with the free list
    for (const auto& row : rows) {
      if (row.field2 > 9999999999ULL) return Fail("pdf: the document is too large for a cross-reference table");
      t += std::to_string(row.obj) + " 1\n" + Padded(row.field2, 10) + " " +
           Padded(static_cast<unsigned>(row.field3), 5) + " n\r\n";
    }
    t += "trailer\n<</Size " + std::to_string(plan.size) + "\n" + plan.trailerEntries + prev + ">>\n";
  } else {
    // The stream is an object of its own, the last of the update (§7.5.8).
    const int self = plan.size;
    rows.push_back({self, 0, 1, xrefAt, 0});
    std::uint64_t largest = 0;
    for (const auto& row : rows) largest = std::max(largest, row.field2);
    int width = 1;
    while (width < 8 && (largest >> (8 * width)) != 0) ++width;
    std::string index, data;
    for (const auto& row : rows) {
      index += std::to_string(row.obj) + " 1 ";
      data += static_cast<char>(row.type) + BigEndian(row.field2, width) +
              BigEndian(static_cast<std::uint64_t>(row.field3), 2);
    }
    index.pop_back();
    t += std::to_string(self) + " 0 obj\n<</Type /XRef\n/Size " + std::to_string(self + 1) + "\n/W [1 " +
         std::to_string(width) + " 2]\n/Index [" + index + "]\n" + plan.trailerEntries + prev + "/Length " +
         std::to_string(data.size()) + "\n>>\nstream\n" + data + "\nendstream\nendobj\n";
  }
  t += "startxref\n" + std::to_string(xrefAt) + "\n%%EOF\n";
  return layout;
}

void FillByteRange(Layout& layout, std::uint64_t sourceSize) {
  const std::uint64_t total = sourceSize + layout.text.size();
  const std::uint64_t a = sourceSize + layout.contentsAt;
  const std::uint64_t b = a + layout.contentsLength;
  const std::string range = "0 " + std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(total - b);
  layout.text.replace(layout.byteRangeAt, range.size(), range);
}

Result<Plan> PlanUpdate(QPDF& reader, const SignatureSettings& settings, const StringCrypt& crypt) {
  Plan plan;
  QPDFObjectHandle trailer = reader.getTrailer();
  QPDFObjectHandle root = reader.getRoot();
  if (!root.isIndirect()) return Fail("pdf: the document catalog is not an indirect object");
  QPDFObjectHandle page = FirstPage(reader);
  if (!page.isDictionary() || !page.isIndirect()) return Fail("pdf: the document has no first page");

  int next = static_cast<int>(trailer.getKey("/Size").isInteger() ? trailer.getKey("/Size").getIntValue() : 0);
  next = std::max(next, static_cast<int>(reader.getObjectCount()) + 1);
  const QPDFObjGen sigId(next++, 0);
  const QPDFObjGen fieldId(next++, 0);

  // The signature dictionary.
  const std::string M = crypt.Apply(sigId, PdfDate(settings.signingTime));
  std::string head = "<</Type /Sig\n/Filter /Adobe.PPKLite\n/SubFilter /adbe.pkcs7.detached\n";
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
        "<</Type /TransformParams /P 2 /V /1.2 /DigestMethod /SHA256>>>>]\n";
  } else {
    tail +=
        "/TransformMethod /FieldMDP\n/TransformParams <</Type /TransformParams /Action /All /V /1.2 "
        "/DigestMethod /SHA256>>\n";
  }
  tail += ">>";
  plan.signatureHead = head;
  plan.signatureTail = tail;
  plan.objects.push_back({sigId, {}, true});

  // The invisible field and its widget, one merged dictionary on page 1.
  QPDFObjectHandle acroForm = root.getKey("/AcroForm");
  std::set<QPDFObjGen> seen;
  const int signatures = acroForm.isDictionary() ? CountSignatures(acroForm.getKey("/Fields"), false, seen) : 0;
  std::string field = "<</Type /Annot\n/Subtype /Widget\n/FT /Sig\n/T ";
  AppendHexString(field, crypt.Apply(fieldId, "Signature " + std::to_string(signatures + 1)));
  field += "\n/V " + Ref(sigId) + "\n/Rect [0 0 0 0]\n/F 132\n/P " + Ref(page.getObjGen()) + "\n>>";
  plan.objects.push_back({fieldId, field});

  plan.objects.push_back(
      {page.getObjGen(),
       DictionaryWith(page, {{"/Annots", ArrayWith(page.getKey("/Annots"), Ref(fieldId), crypt, page.getObjGen())}},
                      crypt, page.getObjGen())});

  // The form: its field list gains the new field; /SigFlags 3 (signatures exist, append only).
  std::vector<std::pair<std::string, std::string>> catalogChanges;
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

  // Trailer entries carried over; strings in the trailer are never encrypted.
  const StringCrypt plain;
  for (const char* key : {"/Root", "/Info", "/ID", "/Encrypt"}) {
    QPDFObjectHandle value = trailer.getKey(key);
    if (value.isNull()) continue;
    plan.trailerEntries += std::string(key) + " ";
    Serialize(value, plan.trailerEntries, plain, QPDFObjGen());
    plan.trailerEntries += '\n';
  }
  plan.size = next;
  return plan;
}

// The signed-copy file, emptied again unless the writing got all the way through.
class OutputGuard {
 public:
  explicit OutputGuard(int fd) : fd_(fd) {}
  ~OutputGuard() {
    if (!done_) {
      (void)!::ftruncate(fd_, 0);
      ::lseek(fd_, 0, SEEK_SET);
    }
  }
  void Done() { done_ = true; }

 private:
  int fd_;
  bool done_ = false;
};

// Appends source bytes [at, at + n) to the output; the kernel copies them where it can, which
// spares a pass through user space. `chunk` holds the same bytes for systems where it cannot.
Status CopyRange(int source, std::uint64_t at, int output, const std::uint8_t* chunk, size_t n) {
#if defined(__linux__)
  loff_t from = static_cast<loff_t>(at);
  size_t left = n;
  while (left > 0) {
    const ssize_t copied = ::copy_file_range(source, &from, output, nullptr, left, 0);
    if (copied < 0 && errno == EINTR) continue;
    if (copied <= 0) break;
    left -= static_cast<size_t>(copied);
  }
  if (left == 0) return {};
  return WriteAll(output, chunk + (n - left), left);
#else
  (void)source, (void)at;
  return WriteAll(output, chunk, n);
#endif
}

using DigestPtr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// Copies the source to the output and hashes it on the way: one read of the document.
Result<DigestPtr> CopyAndHash(int source, std::uint64_t size, int output) {
  DigestPtr ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::vector<std::uint8_t> buffer(kChunk);
  for (std::uint64_t at = 0; at < size;) {
    const size_t n = static_cast<size_t>(std::min<std::uint64_t>(kChunk, size - at));
    if (auto r = ReadAt(source, at, buffer.data(), n); !r) return Fail(r.error());
    EVP_DigestUpdate(ctx.get(), buffer.data(), n);
    if (auto w = CopyRange(source, at, output, buffer.data(), n); !w) return Fail(w.error());
    at += n;
  }
  return ctx;
}

Bytes DigestOfUpdate(const EVP_MD_CTX* sourceHash, const Layout& layout) {
  DigestPtr ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_MD_CTX_copy_ex(ctx.get(), sourceHash);
  EVP_DigestUpdate(ctx.get(), layout.text.data(), layout.contentsAt);
  const size_t after = layout.contentsAt + layout.contentsLength;
  EVP_DigestUpdate(ctx.get(), layout.text.data() + after, layout.text.size() - after);
  Bytes digest(32);
  EVP_DigestFinal_ex(ctx.get(), digest.data(), nullptr);
  return digest;
}

size_t DerLength(::X509* cert) {
  return static_cast<size_t>(i2d_X509(cert, nullptr));
}

}  // namespace

std::string PdfDate(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  char text[40];
  std::strftime(text, sizeof text, "D:%Y%m%d%H%M%S", &local);
  const long offset = local.tm_gmtoff;
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  char zone[40];
  if (offset == 0) {
    std::snprintf(zone, sizeof zone, "Z");
  } else {
    std::snprintf(zone, sizeof zone, "%c%02ld'%02ld'", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
  }
  return std::string(text) + zone;
}

Status WriteSignedCopy(int source, std::uint64_t size, QPDF& reader, int output, const SignatureSettings& settings,
                       const SignerCertificates& certificates, const SignFunction& sign) {
  OutputGuard guard(output);
  auto base = ReadFileTail(source, size);
  if (!base) return Fail(base.error());
  const StringCrypt crypt(reader);
  Result<Plan> plan = [&]() -> Result<Plan> {
    try {
      return PlanUpdate(reader, settings, crypt);
    } catch (const std::exception& e) {
      return Fail(e.what());
    }
  }();
  if (!plan) return Fail(plan.error());
  // qpdf warns when it had to recover the document's structure.
  if (!base->prev || reader.anyWarnings()) InheritRecoveredTable(reader, *base);

  auto hash = CopyAndHash(source, size, output);
  if (!hash) return Fail(hash.error());

  // Room for one signature in the normal case: the certificates, the signature and the
  // attributes, with margin; a signature that still does not fit is made again with more room.
  size_t room = DerLength(certificates.signer) + 512 + 4096;
  for (::X509* c : certificates.issuers) room += DerLength(c);
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto layout = Lay(*plan, room * 2, size, *base);
    if (!layout) return Fail(layout.error());
    FillByteRange(*layout, size);
    const Bytes attributes = SignedAttributes(DigestOfUpdate(hash->get(), *layout), certificates.signer,
                                              static_cast<std::int64_t>(settings.signingTime));
    auto signature = sign(attributes);
    if (!signature) {
      return Fail("failed to replace signature: failed to create signature: add signer chain: " +
                  signature.error().message);
    }
    const Bytes cms = SignedData(attributes, *signature, certificates.signer, certificates.issuers);
    if (cms.size() > room) {
      room = cms.size() + 1024;
      continue;
    }
    const std::string hex = [&] {
      std::string h;
      AppendHexString(h, ToString(cms));
      return h.substr(1, h.size() - 2);
    }();
    layout->text.replace(layout->contentsAt + 1, hex.size(), hex);
    if (auto w = WriteAll(output, layout->text); !w) {
      return w;
    }
    guard.Done();
    return {};
  }
  return Fail("failed to replace signature: the signature does not fit the space reserved for it");
}

}  // namespace orvel::pdf
