#include "verify/corpus.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <ctime>
#include <stdexcept>

#include "pdf/writer/cms.h"
#include "pdf/writer/time_stamp.h"
#include "support/files.h"
#include "support/openssl_helpers.h"
#include "support/softhsm.h"
#include "utils/pki.h"
#include "utils/x509.h"

namespace orvel::test {
namespace {

namespace fs = std::filesystem;

std::string Hex(ByteView bytes) {
  return ToHex(bytes);
}

// The offset the file's last "startxref" names.
std::string LastXref(const std::string& pdf) {
  const auto at = pdf.rfind("startxref");
  if (at == std::string::npos) throw std::runtime_error("no startxref");
  size_t i = at + 9;
  while (i < pdf.size() && std::isspace(static_cast<unsigned char>(pdf[i]))) ++i;
  size_t j = i;
  while (j < pdf.size() && std::isdigit(static_cast<unsigned char>(pdf[j]))) ++j;
  return pdf.substr(i, j - i);
}

// Overwrites `text` at `at` with `with`, blank-padded to `length`.
void Overwrite(std::string& text, size_t at, size_t length, const std::string& with) {
  if (with.size() > length) throw std::runtime_error("no room for " + with.substr(0, 40));
  text.replace(at, length, with + std::string(length - with.size(), ' '));
}

const char kRangeMark[] = "/ByteRange [0 0000000000 0000000000 0000000000]";

Bytes Sha256Of(ByteView data) {
  Bytes digest(32);
  EVP_Digest(data.data(), data.size(), digest.data(), nullptr, EVP_sha256(), nullptr);
  return digest;
}

}  // namespace

std::string StreamObject(const std::string& entries, const std::string& data) {
  return "<<" + entries + " /Length " + std::to_string(data.size()) + ">>\nstream\n" + data + "\nendstream";
}

Range LastByteRange(const std::string& pdf) {
  const auto at = pdf.rfind("/ByteRange [0 ");
  if (at == std::string::npos) throw std::runtime_error("no byte range");
  Range r;
  if (std::sscanf(pdf.c_str() + at, "/ByteRange [0 %zu %zu %zu", &r.a, &r.b, &r.c) != 3) {
    throw std::runtime_error("no byte range");
  }
  return r;
}

std::string ArrayWith(QPDFObjectHandle array, const std::string& item) {
  std::string text = "[";
  for (int i = 0; array.isArray() && i < array.getArrayNItems(); ++i) text += array.getArrayItem(i).unparse() + " ";
  return text + item + "]";
}

std::string Rewritten(QPDFObjectHandle dictionary, const std::vector<std::string>& keys, const std::string& entries) {
  QPDFObjectHandle copy = dictionary.isDictionary() ? dictionary.shallowCopy() : QPDFObjectHandle::newDictionary();
  for (const auto& key : keys) copy.removeKey(key);
  std::string text = copy.unparseResolved();
  return text.insert(text.size() - 2, " " + entries + " ");
}

std::string BaseDocument() {
  const std::vector<std::string> objects = {
      "<</Type /Catalog /Pages 2 0 R /AcroForm <</Fields [7 0 R] /DA (/Helv 0 Tf 0 g)>>>>",
      "<</Type /Pages /Kids [3 0 R] /Count 1>>",
      "<</Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Contents 4 0 R /Resources <</Font <</F1 5 0 R>>>> "
      "/Annots [7 0 R]>>",
      StreamObject("", "BT /F1 12 Tf 20 150 Td (Pay 100 MNT) Tj ET"),
      "<</Type /Font /Subtype /Type1 /BaseFont /Helvetica>>",
      StreamObject("/Type /XObject /Subtype /Form /BBox [0 0 300 200] /Resources <</Font <</F1 5 0 R>>>>",
                   "BT /F1 12 Tf 20 120 Td (Pay 100000 MNT) Tj ET"),
      "<</Type /Annot /Subtype /Widget /FT /Tx /T (amount) /V (100) /Rect [20 50 120 70] /F 4 /P 3 0 R "
      "/AP <</N 8 0 R>>>>",
      StreamObject("/Type /XObject /Subtype /Form /BBox [0 0 100 20] /Resources <</Font <</F1 5 0 R>>>>",
                   "BT /F1 10 Tf 2 5 Td (100) Tj ET"),
  };
  std::string pdf = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f\r\n";
  for (const size_t o : offsets) {
    char entry[32];
    std::snprintf(entry, sizeof entry, "%010zu 00000 n\r\n", o);
    pdf += entry;
  }
  pdf += "trailer\n<</Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R>>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

Update::Update(std::string pdf) : pdf_(std::move(pdf)), reader_(std::make_unique<QPDF>()) {
  reader_->setSuppressWarnings(true);
  reader_->processMemoryFile("corpus", pdf_.data(), pdf_.size());
  QPDFObjectHandle size = reader_->getTrailer().getKey("/Size");
  next_ = std::max<int>(size.isInteger() ? static_cast<int>(size.getIntValue()) : 0,
                        static_cast<int>(reader_->getObjectCount()) + 1);
}

int Update::Add(std::string body) {
  const int number = next_++;
  objects_[number] = std::move(body);
  return number;
}

void Update::Set(int number, std::string body) {
  objects_[number] = std::move(body);
  next_ = std::max(next_, number + 1);
}

void Update::Point(int number, size_t offset) {
  pointed_[number] = offset;
}

std::string Update::Finish() {
  std::string out = pdf_;
  if (out.back() != '\n') out += '\n';
  std::map<int, size_t> offsets = pointed_;
  for (const auto& [number, body] : objects_) {
    offsets[number] = out.size();
    out += std::to_string(number) + " 0 obj\n" + body + "\nendobj\n";
  }
  const size_t xref = out.size();
  out += "xref\n";
  for (const auto& [number, offset] : offsets) {
    char entry[32];
    std::snprintf(entry, sizeof entry, "%010zu 00000 n\r\n", offset);
    out += std::to_string(number) + " 1\n" + entry;
  }
  out += "trailer\n<</Size " + std::to_string(next_) + " /Root " + reader_->getRoot().unparse() + " /Prev " +
         LastXref(pdf_) + ">>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return out;
}

std::string Sign(const std::string& pdf, const SignatureSpec& spec, const CmsMaker& cms) {
  Update update(pdf);
  std::string signature = "<</Type " + spec.type + " /Filter /Adobe.PPKLite /SubFilter " + spec.subFilter + " " +
                          kRangeMark + " /Contents <" + std::string(2 * spec.room, '0') + "> /M (D:20261201090000Z)";
  if (spec.docMdp != 0) {
    signature += " /Reference [<</Type /SigRef /TransformMethod /DocMDP /TransformParams <</Type /TransformParams /P " +
                 std::to_string(spec.docMdp) + " /V /1.2>>>>]";
  }
  const int sig = update.Add(signature + ">>");
  QPDFObjectHandle page = update.FirstPage();
  std::string field = "<</Type /Annot /Subtype /Widget /FT /Sig /T (" + spec.name + ") /V " + std::to_string(sig) +
                      " 0 R /Rect [0 0 0 0] /F 132 /P " + page.unparse();
  if (spec.lockAll) field += " /Lock <</Type /SigFieldLock /Action /All>>";
  const int widget = update.Add(field + ">>");
  const std::string widgetRef = std::to_string(widget) + " 0 R";

  update.Set(page.getObjectID(),
             Rewritten(page, {"/Annots"}, "/Annots " + ArrayWith(page.getKey("/Annots"), widgetRef)));
  QPDFObjectHandle root = update.document().getRoot();
  QPDFObjectHandle form = root.getKey("/AcroForm");
  const std::string formText =
      Rewritten(form, {"/Fields", "/SigFlags"},
                "/SigFlags 3 /Fields " +
                    ArrayWith(form.isDictionary() ? form.getKey("/Fields") : QPDFObjectHandle::newNull(), widgetRef));
  std::vector<std::string> rootKeys;
  std::string rootEntries;
  if (spec.docMdp != 0) {
    rootKeys.push_back("/Perms");
    rootEntries = "/Perms <</DocMDP " + std::to_string(sig) + " 0 R>>";
  }
  if (form.isIndirect()) {
    update.Set(form.getObjectID(), formText);
  } else {
    rootKeys.push_back("/AcroForm");
    rootEntries += " /AcroForm " + formText;
  }
  update.Set(root.getObjectID(), Rewritten(root, rootKeys, rootEntries));

  std::string out = update.Finish();
  const size_t rangeAt = out.find(kRangeMark, pdf.size());
  const size_t gapStart = out.find("/Contents <", rangeAt) + 10;
  const size_t gapEnd = out.find('>', gapStart) + 1;
  char range[64];
  std::snprintf(range, sizeof range, "/ByteRange [0 %010zu %010zu %010zu]", gapStart, gapEnd, out.size() - gapEnd);
  out.replace(rangeAt, sizeof kRangeMark - 1, range);
  const Bytes value = cms(out.substr(0, gapStart) + out.substr(gapEnd));
  if (value.size() > spec.room) throw std::runtime_error("the CMS outgrew its room");
  const std::string hex = Hex(value);
  out.replace(gapStart + 1, hex.size(), hex);
  if (spec.contents) Overwrite(out, gapStart - 10, gapEnd - gapStart + 10, *spec.contents);
  if (spec.byteRange) Overwrite(out, rangeAt, sizeof kRangeMark - 1, *spec.byteRange);
  return out;
}

CmsMaker OpenSslCms(const std::string& user, const fs::path& work, const std::string& md) {
  return [user, work, md](const std::string& signedBytes) {
    const fs::path pki = PkiDir();
    const std::string issuer = User(user).issuer;
    WriteFile(work / "signed-bytes", signedBytes);
    const auto r = RunCommand(
        "openssl cms -sign -binary -md " + md + " -outform DER -in " + (work / "signed-bytes").string() + " -signer " +
        (pki / "users" / (user + ".cert.pem")).string() + " -inkey " + (pki / "users" / (user + ".key.pem")).string() +
        " -certfile " + (pki / "ca" / (issuer + ".cert.pem")).string() + " -out " + (work / "cms.der").string());
    if (r.status != 0) throw std::runtime_error("openssl cms: " + r.text);
    return ToBytes(ReadFile(work / "cms.der"));
  };
}

CmsMaker WriterCms(Bytes certificate, const std::string& keyOwner, std::vector<Bytes> crls, std::string tsaUrl) {
  return [certificate, keyOwner, crls, tsaUrl](const std::string& signedBytes) {
    const Bytes digest = Sha256Of(AsBytes(signedBytes));
    const CertPtr signer = ParseDerCertificate(certificate);
    std::vector<ByteView> views(crls.begin(), crls.end());
    const Bytes attributes = pdf::SignedAttributes(digest, signer.get(), std::time(nullptr), views);
    const Bytes signature = SignSha256(keyOwner, attributes);
    Bytes token;
    if (!tsaUrl.empty()) {
      auto stamped = pdf::TimeStamp(tsaUrl, Sha256Of(signature));
      if (!stamped) throw std::runtime_error(stamped.error().message);
      token = std::move(*stamped);
    }
    auto chains = pki::VerifyChain(certificate);
    std::vector<::X509*> issuers;
    for (size_t i = 1; chains && i < chains->front().size(); ++i) issuers.push_back(chains->front()[i].get());
    return pdf::SignedData(*SchemeOf(signer.get()), attributes, signature, signer.get(), issuers, token);
  };
}

CmsMaker DocumentTimeStamp(std::string url) {
  return [url](const std::string& signedBytes) {
    auto token = pdf::TimeStamp(url, Sha256Of(AsBytes(signedBytes)));
    if (!token) throw std::runtime_error(token.error().message);
    return *token;
  };
}

std::string AddStore(const std::string& pdf, const std::vector<Bytes>& certificates, const std::vector<Bytes>& crls,
                     bool keepListed) {
  Update update(pdf);
  QPDFObjectHandle old = update.document().getRoot().getKey("/DSS");
  const auto list = [&](const char* key, const std::vector<Bytes>& items) {
    std::string refs = "[";
    QPDFObjectHandle listed = old.isDictionary() ? old.getKey(key) : QPDFObjectHandle::newNull();
    for (int i = 0; keepListed && listed.isArray() && i < listed.getArrayNItems(); ++i) {
      refs += listed.getArrayItem(i).unparse() + " ";
    }
    for (const Bytes& der : items) refs += std::to_string(update.Add(StreamObject("", ToString(der)))) + " 0 R ";
    return refs + "]";
  };
  const std::string certs = list("/Certs", certificates), revocations = list("/CRLs", crls);
  const int store = update.Add("<</Certs " + certs + " /CRLs " + revocations + ">>");
  QPDFObjectHandle root = update.document().getRoot();
  update.Set(root.getObjectID(), Rewritten(root, {"/DSS"}, "/DSS " + std::to_string(store) + " 0 R"));
  return update.Finish();
}

CheckerRun RunChecker(const fs::path& file, const fs::path& home, bool asJson, bool offline) {
  const std::string noNetwork = offline ? "-u no_proxy -u NO_PROXY http_proxy=http://127.0.0.1:9 " : "";
  const auto r =
      RunCommand("(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM " + noNetwork + "HOME=" + home.string() + " " + ORVEL_CLIENT +
                 " -verify " + file.string() + (asJson ? " -json" : "") + " 2>" + (home / "stderr").string() + ")");
  return {r.status, r.text, nlohmann::json::parse(r.text, nullptr, false)};
}

Bytes CertificateDer(const fs::path& pem) {
  const std::string text = ReadFile(pem);
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  CertPtr cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  if (!cert) return ToBytes(text);
  unsigned char* der = nullptr;
  const int length = i2d_X509(cert.get(), &der);
  Bytes out(der, der + length);
  OPENSSL_free(der);
  return out;
}

}  // namespace orvel::test
