// What a PDF signature carries so that it can be checked after the certificate has expired:
// the CRL the revocation check used, inside the signed attributes, and an RFC 3161 time stamp
// over the signature value from a small test authority; and the check itself, which refuses
// revoked and unknown signers in every PDF signing.
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <qpdf/QPDF.hh>
#include <set>

#include "app/app.h"
#include "pdf/cms_readers.h"
#include "pdf/pdf_fixture.h"
#include "pdf/sign.h"
#include "pdf/sign_position.h"
#include "pdf/writer/authority.h"
#include "support/servers.h"
#include "utils/base64.h"

namespace orvel::pdf {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;

using test::ArchivedCrls;
using test::Carried;
using test::CarriedBy;
using test::Sha256Hex;

// The CRLs the chains of alice and of the test authority name, each signed by the next
// certificate up: her issuing authority's, its issuer's, the root's; the authority's issuer's
// and its root's.
std::vector<std::string> ChainCrls(bool withAuthority) {
  std::vector<std::string> files = {"ia1-fresh.der", "a-fresh.der", "root-fresh.der"};
  if (withAuthority) files.insert(files.end(), {"tsa-ca-fresh.der", "tsa-root-fresh.der"});
  std::vector<std::string> crls;
  for (const auto& file : files) crls.push_back(ReadFile(test::PkiDir() / "crls" / file));
  return crls;
}

std::vector<std::string> Texts(const std::vector<Bytes>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(ToString(item));
  return out;
}

class SignatureEvidence : public test::PdfSigning {
 protected:
  // One way of signing a document: the signed copy's path, or the error.
  using Operation = std::function<Result<fs::path>(const fs::path& source, const std::string& user,
                                                   const SigningOptions& options)>;
  struct Named {
    const char* what;
    Operation sign;
  };
  static std::vector<Named> Operations() {
    const crypto::Pin pin(test::kUserPin);
    return {
        {"the service's", [pin](const fs::path& source, const std::string& user, const SigningOptions& options)
                              -> Result<fs::path> {
           auto r = SignApiPDF(source, pin, test::User(user).serialText, options);
           if (!r) return Fail(r.error());
           return fs::path(r->path);
         }},
        {"the window's", [pin](const fs::path& source, const std::string& user, const SigningOptions& options)
                             -> Result<fs::path> {
           auto r = SignPDF(source, pin, test::User(user).serialText, options);
           if (!r) return Fail(r.error());
           return fs::path(*r);
         }},
        {"the positioned", [pin](const fs::path& source, const std::string& user, const SigningOptions& options)
                               -> Result<fs::path> {
           const StampPosition position{.Page = 1, .X = 50, .Y = 50, .Width = 120, .Height = 40};
           auto r = SignApiPositionPDF(source, pin, test::User(user).serialText, position, false, {}, options);
           if (!r) return Fail(r.error());
           return fs::path(r->path);
         }},
    };
  }

  // Whether openssl finds the CMS signature of `range` valid over the bytes it covers, its
  // chain up to the test root.
  bool CmsVerifies(const std::string& pdf, const test::Range& range) {
    test::WriteFile(dir_ / "covered", test::Covered(pdf, range));
    test::WriteFile(dir_ / "cms.der", ToString(test::ContentsOf(pdf, range)));
    return test::RunCommand("openssl cms -verify -binary -inform DER -in " + (dir_ / "cms.der").string() +
                            " -content " + (dir_ / "covered").string() + " -CAfile " +
                            (test::PkiDir() / "ca/root.cert.pem").string() + " -purpose any -out /dev/null")
               .status == 0;
  }

  // What openssl says of the time-stamp token of a document time stamp's `range`, over the
  // bytes it covers, the authority's chain up to its own root.
  test::CommandOutput TimeStampCheck(const std::string& pdf, const test::Range& range) {
    test::WriteFile(dir_ / "covered", test::Covered(pdf, range));
    test::WriteFile(dir_ / "token.der", ToString(test::ContentsOf(pdf, range)));
    return test::RunCommand("openssl ts -verify -in " + (dir_ / "token.der").string() + " -token_in -data " +
                            (dir_ / "covered").string() + " -CAfile " +
                            (test::PkiDir() / "tsa/root.cert.pem").string() + " -untrusted " +
                            (test::PkiDir() / "tsa/ca.cert.pem").string());
  }

  test::DebianPythonFirst python_;
};

// The DER of a PEM certificate file of the test PKI.
std::string CertificateDer(const fs::path& pem) {
  const std::string text = ReadFile(pem);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
  const CertPtr certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  unsigned char* der = nullptr;
  const int length = certificate ? i2d_X509(certificate.get(), &der) : 0;
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(length > 0 ? length : 0));
  OPENSSL_free(der);
  return out;
}

// What the catalog's document security store holds, read through qpdf (which decrypts its
// streams as any reader does): each /Certs, /CRLs and /OCSPs stream's data.
struct Store {
  bool present = false;
  std::vector<std::string> certificates;
  std::vector<std::string> crls;
  std::vector<std::string> ocsps;
};

Store DssOf(const fs::path& file) {
  QPDF reader;
  reader.processFile(file.c_str());
  QPDFObjectHandle dss = reader.getRoot().getKey("/DSS");
  Store store;
  store.present = dss.isDictionary();
  const auto data = [](QPDFObjectHandle array) {
    std::vector<std::string> out;
    for (int i = 0; array.isArray() && i < array.getArrayNItems(); ++i) {
      const auto buffer = array.getArrayItem(i).getStreamData(qpdf_dl_generalized);
      out.emplace_back(reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize());
    }
    return out;
  };
  store.certificates = data(dss.getKey("/Certs"));
  store.crls = data(dss.getKey("/CRLs"));
  store.ocsps = data(dss.getKey("/OCSPs"));
  return store;
}

// The value dictionaries of the document's signature fields, in field order.
std::vector<std::map<std::string, std::string>> SignatureValues(const fs::path& file) {
  QPDF reader;
  reader.processFile(file.c_str());
  std::vector<std::map<std::string, std::string>> out;
  QPDFObjectHandle fields = reader.getRoot().getKey("/AcroForm").getKey("/Fields");
  for (int i = 0; fields.isArray() && i < fields.getArrayNItems(); ++i) {
    QPDFObjectHandle value = fields.getArrayItem(i).getKey("/V");
    if (!value.isDictionary()) continue;
    std::map<std::string, std::string> entries;
    for (const char* key : {"/Type", "/Filter", "/SubFilter"}) {
      if (value.getKey(key).isName()) entries[key] = value.getKey(key).getName();
    }
    out.push_back(entries);
  }
  return out;
}

// The certificates of alice's chain and of the test authority's, in the order the store takes
// them: the signer's first.
std::vector<std::string> ChainCertificates() {
  const fs::path pki = test::PkiDir();
  std::vector<std::string> certificates;
  for (const fs::path& pem :
       {pki / "users/alice.cert.pem", pki / "ca/ia1.cert.pem", pki / "ca/a.cert.pem", pki / "ca/root.cert.pem",
        pki / "tsa/tsa.cert.pem", pki / "tsa/ca.cert.pem", pki / "tsa/root.cert.pem"}) {
    certificates.push_back(CertificateDer(pem));
  }
  return certificates;
}

TEST_F(SignatureEvidence, SignaturesCarryTheChainsCrlsAndATimeStampOverTheirValue) {
  test::TsaServer tsa(home_.path() / "tsa");
  int n = 0;
  for (const auto& operation : Operations()) {
    SCOPED_TRACE(operation.what);
    const fs::path source = Document("stamped" + std::to_string(n++) + ".pdf", "--object-streams=disable");
    auto signedCopy = operation.sign(source, "alice", {pki::Clock::now(), tsa.Url("/tsa"), PadesLevel::BT});
    ASSERT_TRUE(signedCopy) << signedCopy.error().message;
    const test::Verdict verdict = Verify(*signedCopy);
    ExpectValid(verdict);
    EXPECT_NE(verdict.cmsPrint.find("id-smime-aa-timeStampToken"), std::string::npos);

    // Every CRL of the signer's chain and of the authority's, learnt before the signature.
    const Carried carried = CarriedBy(dir_ / "sig.der");
    EXPECT_EQ(Texts(ArchivedCrls(carried.revocationInfo)), ChainCrls(true));

    ASSERT_FALSE(carried.timeStampToken.empty());
    std::ofstream(dir_ / "token.der", std::ios::binary) << ToString(carried.timeStampToken);
    const auto checked = test::RunCommand(
        "openssl ts -verify -in " + (dir_ / "token.der").string() + " -token_in -digest " +
        Sha256Hex(carried.signatureValue) + " -CAfile " + (test::PkiDir() / "tsa/root.cert.pem").string() +
        " -untrusted " + (test::PkiDir() / "tsa/ca.cert.pem").string());
    EXPECT_EQ(checked.status, 0) << checked.text;
    EXPECT_NE(checked.text.find("Verification: OK"), std::string::npos) << checked.text;
  }
}

TEST_F(SignatureEvidence, WithoutAnAuthorityThereIsNoTimeStampButStillTheChainsCrls) {
  const fs::path source = Document("plain.pdf", "--object-streams=generate");
  auto signedCopy = SignApiPDF(source, crypto::Pin(test::kUserPin), test::User("bob").serialText, {});
  ASSERT_TRUE(signedCopy) << signedCopy.error().message;
  const test::Verdict verdict = Verify(signedCopy->path);
  ExpectValid(verdict);
  const Carried carried = CarriedBy(dir_ / "sig.der");
  EXPECT_TRUE(carried.timeStampToken.empty());
  // Four below the root: bob's issuing authority's CRL, and those of C, B and the root.
  std::vector<std::string> crls;
  for (const char* file : {"ia5-fresh.der", "c-fresh.der", "b-fresh.der", "root-fresh.der"}) {
    crls.push_back(ReadFile(test::PkiDir() / "crls" / file));
  }
  EXPECT_EQ(Texts(ArchivedCrls(carried.revocationInfo)), crls);
}

TEST_F(SignatureEvidence, ATimeStampThatFailsFailsTheSigningAndWritesNothing) {
  test::TsaServer tsa(home_.path() / "tsa");
  const fs::path source = Document("contract.pdf", "--object-streams=disable");
  const std::string before = ReadFile(source);
  const struct {
    std::string url;
    const char* says;
  } cases[] = {
      {tsa.Url("/garbage"), "the answer is not a time-stamp reply"},
      {tsa.Url("/replay"), "message imprint mismatch"},  // another request's token
      {tsa.Url("/other-nonce"), "nonce mismatch"},        // this request's imprint, another nonce
      {tsa.Url("/tampered"), "signature failure"},
      {tsa.Url("/rejected"), "refused by the test"},
      {tsa.Url("/error"), "HTTP status 500"},
      {"http://127.0.0.1:9/tsa", "onnect"},
  };
  const auto expectNothingWritten = [&] {
    EXPECT_EQ(ReadFile(source), before);
    for (const auto& entry : fs::directory_iterator(dir_)) {
      const std::string name = entry.path().filename().string();
      EXPECT_TRUE(name == "contract.pdf" || name == "sig.der" || name == "signed-bytes") << name;
    }
  };
  // The authority's chain is learnt from a time stamp before the token is taken: these fail
  // there, before the PIN is used, whichever signing asked.
  for (const auto& operation : Operations()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(operation.what) + " " + c.url);
      SetScenario("a token\n");
      auto r = operation.sign(source, "alice", {pki::Clock::now(), c.url});
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().message.starts_with("цагийн тэмдэг авах алдаа: ")) << r.error().message;
      EXPECT_NE(r.error().message.find(c.says), std::string::npos) << r.error().message;
      const auto journal = Journal();
      EXPECT_EQ(std::count(journal.begin(), journal.end(), "a C_Login 0x0"), 0);
      expectNothingWritten();
    }
  }

  // An authority gone between the learning of its chain and the signature: the signature's own
  // time stamp fails, after the token signed.
  std::optional<test::TsaServer> gone(std::in_place, home_.path() / "gone");
  const std::string url = gone->Url("/tsa");
  ASSERT_TRUE(CheckAuthority(url, pki::Clock::now(), SigningOptions{}.timeStampTimeout));
  gone.reset();
  for (const auto& operation : Operations()) {
    SCOPED_TRACE(operation.what);
    SetScenario("a token\n");
    auto r = operation.sign(source, "alice", {pki::Clock::now(), url, PadesLevel::BT});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("цагийн тэмдэг авах алдаа: ")) << r.error().message;
    const auto journal = Journal();
    EXPECT_EQ(std::count(journal.begin(), journal.end(), "a C_Login 0x0"), 1);
    expectNothingWritten();
  }
}

TEST_F(SignatureEvidence, RevokedAndUntrustedSignersSignNoPdf) {
  const struct {
    const char* user;
    const char* message;
  } signers[] = {
      {"revoked", "таны гэрчилгээ хүчингүй болсон байна"},
      {"dave", "гэрчилгээжүүлэх байгууллага олдсонгүй"},
      {"stalecrl", "crl хүчинтэй хугацаа дууссан байна"},
      {"missingcrl", "failed to retrieve CRL"},
      // The root's CRL lists the signer's issuing authority.
      {"underrevokedca", "гэрчилгээ олгогч байгууллагын гэрчилгээ хүчингүй болсон байна"},
  };
  int n = 0;
  for (const auto& operation : Operations()) {
    for (const auto& signer : signers) {
      SCOPED_TRACE(std::string(operation.what) + " " + signer.user);
      const fs::path source = Document("refused" + std::to_string(n++) + ".pdf", "--object-streams=disable");
      SetScenario("a token\n");
      auto r = operation.sign(source, signer.user, {});
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, signer.message);
      EXPECT_FALSE(fs::exists(*SignedCopyPath(source)));
      const auto journal = Journal();
      EXPECT_EQ(std::count(journal.begin(), journal.end(), "a C_Login 0x0"), 0);  // refused before the PIN is used
      EXPECT_NE(test::ReadLog(home_.path()).find(std::string("certificate verification failed: ") + signer.message),
                std::string::npos);
    }
  }
  // Nothing of the positioned signing's stamp is left.
  for (const auto& entry : fs::directory_iterator(dir_)) {
    EXPECT_FALSE(entry.path().filename().string().ends_with(".png")) << entry.path();
  }

  // The window's method answers with the same words in its envelope.
  const fs::path source = Document("window.pdf", "--object-streams=disable");
  app::App app;
  EXPECT_EQ(app.SignPdfFile(source, test::kUserPin, test::User("revoked").serialText),
            R"({"status":"error","error":"таны гэрчилгээ хүчингүй болсон байна","result":null})");
}

// Each level as the written file shows it, for plain and encrypted documents: what the
// signature carries, the store after it (B-LT) and the document time stamp over everything
// (B-LTA); every update passes qpdf's check, and the signature's bytes stay as signed.
TEST_F(SignatureEvidence, EachLevelAddsWhatItCarries) {
  test::TsaServer tsa(home_.path() / "tsa");
  const struct {
    PadesLevel level;
    const char* document;
  } cases[] = {
      {PadesLevel::BB, "--object-streams=disable"},
      {PadesLevel::BT, "--object-streams=disable"},
      {PadesLevel::BLT, "--object-streams=disable"},
      {PadesLevel::BLTA, "--object-streams=disable"},
      {PadesLevel::BB, "--encrypt '' owner 256 --"},
      {PadesLevel::BLT, "--encrypt '' owner 256 --"},
      {PadesLevel::BLTA, "--encrypt '' owner 256 --"},
      {PadesLevel::BLTA, "--object-streams=generate"},
      {PadesLevel::BLTA, "--linearize"},
      {PadesLevel::BLTA, "--allow-weak-crypto --encrypt '' owner 128 --use-aes=n --"},
      {PadesLevel::BLTA, "--encrypt '' owner 128 --use-aes=y --"},
  };
  const std::vector<std::string> certificates = ChainCertificates();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(PadesLevelName(c.level)) + " " + c.document);
    const bool stamped = IsTimeStamped(c.level);
    const bool encrypted = std::string_view(c.document).find("--encrypt") != std::string_view::npos;
    const fs::path source = Document("level" + std::to_string(n++) + ".pdf", c.document);
    auto signedCopy = SignApiPDF(source, crypto::Pin(test::kUserPin), test::User("alice").serialText,
                                 {pki::Clock::now(), tsa.Url("/tsa"), c.level});
    ASSERT_TRUE(signedCopy) << signedCopy.error().message;
    const std::string pdf = ReadFile(signedCopy->path);
    const auto check = test::RunCommand("qpdf --check " + signedCopy->path);
    EXPECT_EQ(check.status, 0) << check.text;

    const auto ranges = test::ByteRanges(pdf);
    ASSERT_EQ(ranges.size(), c.level == PadesLevel::BLTA ? 2u : 1u);
    const test::Range& signature = ranges.front();
    EXPECT_TRUE(CmsVerifies(pdf, signature));
    // Nothing after the signature before B-LT; the store after it from then on.
    EXPECT_EQ(signature.b + signature.c == pdf.size(), c.level < PadesLevel::BLT);
    const Carried carried = test::CarriedBy(test::ContentsOf(pdf, signature));
    EXPECT_EQ(Texts(test::ArchivedCrls(carried.revocationInfo)), ChainCrls(stamped));
    EXPECT_EQ(carried.timeStampToken.empty(), !stamped);

    const Store store = DssOf(signedCopy->path);
    EXPECT_EQ(store.present, c.level >= PadesLevel::BLT);
    if (store.present) {
      EXPECT_EQ(store.certificates, certificates);
      EXPECT_EQ(store.crls, ChainCrls(true));
      // The store's streams are encrypted as the document's are: no certificate stands in
      // the file as it is.
      EXPECT_EQ(pdf.find(certificates.front()) == std::string::npos, encrypted);
    }

    const auto values = SignatureValues(signedCopy->path);
    ASSERT_EQ(values.size(), ranges.size());
    EXPECT_EQ(values[0].at("/SubFilter"), "/adbe.pkcs7.detached");
    if (c.level == PadesLevel::BLTA) {
      const test::Range& document = ranges.back();
      EXPECT_EQ(values[1],
                (std::map<std::string, std::string>{
                    {"/Type", "/DocTimeStamp"}, {"/Filter", "/Adobe.PPKLite"}, {"/SubFilter", "/ETSI.RFC3161"}}));
      EXPECT_EQ(document.b + document.c, pdf.size());  // the whole file,
      EXPECT_LT(pdf.rfind("/DSS"), document.a);        // the store included
      const auto checked = TimeStampCheck(pdf, document);
      EXPECT_EQ(checked.status, 0) << checked.text;
      EXPECT_NE(checked.text.find("Verification: OK"), std::string::npos) << checked.text;
    }
  }
}

// A signing at B-LTA through each path: the window's, the service's, the positioned one.
// Signers of an authority that answers by OCSP alone, with EC keys (P-256, P-384) and RSA: every
// path signs, each at B-B and at B-LT. The CMS names ECDSA with the key's digest and holds DER
// signature values; the OCSP answers the check used (the signer's and its authority's) go into
// the revocation attribute, and from B-LT also into the store's /OCSPs, with no CRL for them.
TEST_F(SignatureEvidence, EcSignersAndOcspAnswersOnEveryPath) {
  test::TsaServer tsa(home_.path() / "tsa");
  const struct {
    const char* user;
    const char* algorithm;  // as `openssl cms -cmsout -print` names the signature's
  } signers[] = {{"ecp256", "ecdsa-with-SHA256"}, {"ecp384", "ecdsa-with-SHA384"}, {"ecrsa", "rsaEncryption"}};
  int n = 0;
  for (const auto& signer : signers) {
    for (const auto& operation : Operations()) {
      for (PadesLevel level : {PadesLevel::BB, PadesLevel::BLT}) {
        SCOPED_TRACE(std::string(signer.user) + ", " + operation.what + ", " + std::string(PadesLevelName(level)));
        const fs::path source = Document("ec" + std::to_string(n++) + ".pdf", "--object-streams=disable");
        auto signedCopy = operation.sign(source, signer.user,
                                         {pki::Clock::now(), level == PadesLevel::BB ? "" : tsa.Url("/tsa"), level});
        ASSERT_TRUE(signedCopy) << signedCopy.error().message;
        const std::string pdf = ReadFile(*signedCopy);
        const test::Verdict verdict = verifier_->Verify(*signedCopy, 0);
        EXPECT_TRUE(verdict.qpdfClean);
        EXPECT_TRUE(verdict.cmsVerifies);
        EXPECT_NE(verdict.pdfsig.find("Signature is Valid"), std::string::npos) << verdict.pdfsig;
        EXPECT_NE(verdict.cmsPrint.find(signer.algorithm), std::string::npos);
        const test::Range range = test::ByteRanges(pdf).front();
        const Carried carried = test::CarriedBy(test::ContentsOf(pdf, range));
        const auto answers = test::ArchivedOcsps(carried.revocationInfo);
        EXPECT_EQ(answers.size(), 2u);
        for (const Bytes& answer : answers) {
          // Each an OCSPResponse whose status is successful (0).
          EXPECT_EQ(test::Content(test::Elements(test::Content(answer, 0x30)).front(), 0x0A), Bytes{0});
        }
        const Store store = DssOf(*signedCopy);
        EXPECT_EQ(store.present, level == PadesLevel::BLT);
        if (store.present) {
          EXPECT_EQ(store.ocsps.size(), 2u);
          const std::vector<std::string> crls = ChainCrls(true);  // the authority's two come last
          EXPECT_EQ(store.crls, std::vector<std::string>(crls.end() - 2, crls.end()));
        }
      }
    }
  }
}

TEST_F(SignatureEvidence, EveryPathSignsAtItsLevel) {
  test::TsaServer tsa(home_.path() / "tsa");
  int n = 0;
  for (const auto& operation : Operations()) {
    SCOPED_TRACE(operation.what);
    const fs::path source = Document("path" + std::to_string(n++) + ".pdf", "--object-streams=disable");
    auto signedCopy = operation.sign(source, "alice", {pki::Clock::now(), tsa.Url("/tsa"), PadesLevel::BLTA});
    ASSERT_TRUE(signedCopy) << signedCopy.error().message;
    const std::string pdf = ReadFile(*signedCopy);
    EXPECT_EQ(test::RunCommand("qpdf --check " + signedCopy->string()).status, 0);
    const auto ranges = test::ByteRanges(pdf);
    ASSERT_EQ(ranges.size(), 2u);
    EXPECT_TRUE(CmsVerifies(pdf, ranges[0]));
    EXPECT_EQ(DssOf(*signedCopy).crls, ChainCrls(true));
    EXPECT_EQ(TimeStampCheck(pdf, ranges[1]).status, 0);
  }
}

// A second signing at B-LTA over a document signed so already: every earlier byte stays, each
// signature and document time stamp still verifies over its own range, and the store gains
// only what it did not hold.
TEST_F(SignatureEvidence, EarlierSignaturesStayAsTheySigned) {
  test::TsaServer tsa(home_.path() / "tsa");
  for (const char* document : {"--object-streams=disable", "--encrypt '' owner 256 --"}) {
    SCOPED_TRACE(document);
    const fs::path source = Document("first.pdf", document);
    const SigningOptions options{pki::Clock::now(), tsa.Url("/tsa"), PadesLevel::BLTA};
    auto first = SignApiPDF(source, crypto::Pin(test::kUserPin), test::User("alice").serialText, options);
    ASSERT_TRUE(first) << first.error().message;
    const fs::path again = dir_ / "second.pdf";
    fs::rename(first->path, again);
    auto second = SignApiPDF(again, crypto::Pin(test::kUserPin), test::User("bob").serialText, options);
    ASSERT_TRUE(second) << second.error().message;

    const std::string before = ReadFile(again), pdf = ReadFile(second->path);
    EXPECT_EQ(pdf.substr(0, before.size()), before);
    EXPECT_EQ(test::RunCommand("qpdf --check " + second->path).status, 0);
    const auto ranges = test::ByteRanges(pdf);
    ASSERT_EQ(ranges.size(), 4u);  // alice's signature, its time stamp, bob's, its time stamp
    for (size_t i : {0u, 2u}) EXPECT_TRUE(CmsVerifies(pdf, ranges[i])) << i;
    for (size_t i : {1u, 3u}) EXPECT_EQ(TimeStampCheck(pdf, ranges[i]).status, 0) << i;
    EXPECT_EQ(ranges[1].b + ranges[1].c, before.size());

    // Bob's chain adds his certificate, his issuing authority, C and B, and their CRLs.
    const Store store = DssOf(second->path);
    EXPECT_EQ(store.certificates.size(), 11u);
    EXPECT_EQ(std::set<std::string>(store.certificates.begin(), store.certificates.end()).size(), 11u);
    EXPECT_EQ(store.crls.size(), 8u);
    EXPECT_EQ(std::set<std::string>(store.crls.begin(), store.crls.end()).size(), 8u);
    fs::remove(again);
    fs::remove(second->path);
    fs::remove(source);
  }
}

// An authority whose tokens carry only its own certificate gives no chain to check the CRL its
// certificate names against: a time-stamped level refuses before the token is used, B-B signs.
TEST_F(SignatureEvidence, AnAuthorityWhoseChainCannotBeCheckedStampsNothing) {
  test::TsaServer tsa(home_.path() / "tsa");
  const fs::path source = Document("alone.pdf", "--object-streams=disable");
  for (PadesLevel level : {PadesLevel::BT, PadesLevel::BLTA}) {
    SetScenario("a token\n");
    auto refused = SignApiPDF(source, crypto::Pin(test::kUserPin), test::User("alice").serialText,
                              {pki::Clock::now(), tsa.Url("/alone"), level});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "цагийн тэмдэг авах алдаа: the authority's certificates do not reach a root, so their revocation cannot "
              "be checked");
    const auto journal = Journal();
    EXPECT_EQ(std::count(journal.begin(), journal.end(), "a C_Login 0x0"), 0);
    EXPECT_FALSE(fs::exists(*SignedCopyPath(source)));
  }
  auto plain = SignApiPDF(source, crypto::Pin(test::kUserPin), test::User("alice").serialText,
                          {pki::Clock::now(), tsa.Url("/alone"), PadesLevel::BB});
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_TRUE(test::CarriedBy(test::ContentsOf(ReadFile(plain->path), test::ByteRanges(ReadFile(plain->path)).front()))
                  .timeStampToken.empty());
}

}  // namespace
}  // namespace orvel::pdf
