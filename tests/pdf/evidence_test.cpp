// What a PDF signature carries so that it can be checked after the certificate has expired:
// the CRL the revocation check used, inside the signed attributes, and an RFC 3161 time stamp
// over the signature value from a small test authority; and the check itself, which refuses
// revoked and unknown signers in every PDF signing.
#include <openssl/cms.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "app/app.h"
#include "pdf/pdf_fixture.h"
#include "pdf/sign.h"
#include "pdf/sign_position.h"
#include "support/servers.h"
#include "utils/base64.h"

namespace orvel::pdf {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;

constexpr char kRevocationInfo[] = "1.2.840.113583.1.1.8";
constexpr char kTimeStampToken[] = "1.2.840.113549.1.9.16.2.14";

// The content of the DER element at the start of `der`, which must have tag `tag`.
Bytes Content(ByteView der, std::uint8_t tag) {
  if (der.size() < 2 || der[0] != tag) return {};
  size_t length = der[1], header = 2;
  if (length & 0x80) {
    const size_t count = length & 0x7F;
    length = 0;
    for (size_t i = 0; i < count; ++i) length = (length << 8) | der[2 + i];
    header += count;
  }
  if (header + length > der.size()) return {};
  return Bytes(der.begin() + header, der.begin() + header + length);
}

// The DER value of the signer's attribute `oid`, signed or unsigned; empty when it has none.
Bytes AttributeValue(CMS_SignerInfo* signer, const char* oid, bool isSigned) {
  ASN1_OBJECT* object = OBJ_txt2obj(oid, 1);
  const int at = isSigned ? CMS_signed_get_attr_by_OBJ(signer, object, -1) : CMS_unsigned_get_attr_by_OBJ(signer, object, -1);
  ASN1_OBJECT_free(object);
  if (at < 0) return {};
  X509_ATTRIBUTE* attribute = isSigned ? CMS_signed_get_attr(signer, at) : CMS_unsigned_get_attr(signer, at);
  unsigned char* der = nullptr;
  const int length = i2d_ASN1_TYPE(X509_ATTRIBUTE_get0_type(attribute, 0), &der);
  Bytes out(der, der + (length > 0 ? length : 0));
  OPENSSL_free(der);
  return out;
}

// What the CMS of a signed file holds besides the signature.
struct Carried {
  Bytes revocationInfo;  // the Adobe attribute's value
  Bytes timeStampToken;
  Bytes signatureValue;
};

Carried CarriedBy(const fs::path& cmsFile) {
  const std::string der = ReadFile(cmsFile);
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<CMS_ContentInfo, decltype(&CMS_ContentInfo_free)> cms(
      d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())), CMS_ContentInfo_free);
  if (!cms) return {};
  CMS_SignerInfo* signer = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms.get()), 0);
  const ASN1_OCTET_STRING* value = CMS_SignerInfo_get0_signature(signer);
  return {AttributeValue(signer, kRevocationInfo, true), AttributeValue(signer, kTimeStampToken, false),
          Bytes(ASN1_STRING_get0_data(value), ASN1_STRING_get0_data(value) + ASN1_STRING_length(value))};
}

std::string Sha256Hex(ByteView bytes) {
  Bytes digest(32);
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), nullptr, EVP_sha256(), nullptr);
  return ToHex(digest);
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

  test::DebianPythonFirst python_;
};

TEST_F(SignatureEvidence, SignaturesCarryTheIssuersCrlAndATimeStampOverTheirValue) {
  test::TsaServer tsa(home_.path() / "tsa");
  // alice's distribution point serves her issuing authority's fresh CRL.
  const std::string crl = ReadFile(test::PkiDir() / "crls/ia1-fresh.der");
  int n = 0;
  for (const auto& operation : Operations()) {
    SCOPED_TRACE(operation.what);
    const fs::path source = Document("stamped" + std::to_string(n++) + ".pdf", "--object-streams=disable");
    auto signedCopy = operation.sign(source, "alice", {pki::Clock::now(), tsa.Url("/tsa")});
    ASSERT_TRUE(signedCopy) << signedCopy.error().message;
    const test::Verdict verdict = Verify(*signedCopy);
    ExpectValid(verdict);
    EXPECT_NE(verdict.cmsPrint.find("id-smime-aa-timeStampToken"), std::string::npos);

    const Carried carried = CarriedBy(dir_ / "sig.der");
    // RevocationInfoArchival { crl [0] EXPLICIT SEQUENCE { the CRL } }
    EXPECT_EQ(ToString(Content(Content(Content(carried.revocationInfo, 0x30), 0xA0), 0x30)), crl);

    ASSERT_FALSE(carried.timeStampToken.empty());
    std::ofstream(dir_ / "token.der", std::ios::binary) << ToString(carried.timeStampToken);
    const auto checked = test::RunCommand(
        "openssl ts -verify -in " + (dir_ / "token.der").string() + " -token_in -digest " +
        Sha256Hex(carried.signatureValue) + " -CAfile " + (test::PkiDir() / "tsa/roots/root.pem").string() +
        " -untrusted " + (test::PkiDir() / "tsa/tsa.cert.pem").string());
    EXPECT_EQ(checked.status, 0) << checked.text;
    EXPECT_NE(checked.text.find("Verification: OK"), std::string::npos) << checked.text;
  }
}

TEST_F(SignatureEvidence, WithoutAnAuthorityThereIsNoTimeStampButStillTheCrl) {
  const fs::path source = Document("plain.pdf", "--object-streams=generate");
  auto signedCopy = SignApiPDF(source, crypto::Pin(test::kUserPin), test::User("bob").serialText, {});
  ASSERT_TRUE(signedCopy) << signedCopy.error().message;
  const test::Verdict verdict = Verify(signedCopy->path);
  ExpectValid(verdict);
  const Carried carried = CarriedBy(dir_ / "sig.der");
  EXPECT_TRUE(carried.timeStampToken.empty());
  EXPECT_EQ(ToString(Content(Content(Content(carried.revocationInfo, 0x30), 0xA0), 0x30)),
            ReadFile(test::PkiDir() / "crls/ia5-fresh.der"));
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
      {tsa.Url("/tampered"), "signature failure"},
      {tsa.Url("/rejected"), "refused by the test"},
      {tsa.Url("/error"), "HTTP status 500"},
      {"http://127.0.0.1:9/tsa", "onnect"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = SignApiPDF(source, crypto::Pin(test::kUserPin), test::User("alice").serialText, {pki::Clock::now(), c.url});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("цагийн тэмдэг авах алдаа: ")) << r.error().message;
    EXPECT_NE(r.error().message.find(c.says), std::string::npos) << r.error().message;
    EXPECT_EQ(ReadFile(source), before);
    for (const auto& entry : fs::directory_iterator(dir_)) {
      const std::string name = entry.path().filename().string();
      EXPECT_TRUE(name == "contract.pdf" || name == "sig.der" || name == "signed-bytes") << name;
    }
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

}  // namespace
}  // namespace orvel::pdf
