#include "crypto/certificates.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <algorithm>
#include <fstream>
#include <regex>

#include "crypto/discovery.h"
#include "crypto/login.h"
#include "logger/logger.h"
#include "support/files.h"
#include "support/softhsm.h"
#include "support/temp_home.h"
#include "utils/base64.h"

namespace orvel::crypto {
namespace {

// The last common name of a test user's subject or issuer, as the openssl tool reads it (RFC
// 2253 puts the last one first).
std::string CommonName(const std::string& user, const char* which) {
  const auto out = test::RunCommand("openssl x509 -noout " + std::string(which) + " -nameopt RFC2253,-esc_msb -in " +
                                    (test::PkiDir() / "users" / (user + ".cert.pem")).string());
  std::smatch m;
  EXPECT_TRUE(std::regex_search(out.text, m, std::regex("^[a-z]+=CN=([^,\n]*)"))) << out.text;
  return m.size() > 1 ? m[1].str() : std::string();
}

class Certificates : public test::TokenTest {
 protected:
  std::vector<X509> ReadAll() {
    auto certs = WithToken([](hsm& t) { return P_ReadCertificates(t); });
    EXPECT_TRUE(certs) << certs.error().message;
    return certs.value_or(std::vector<X509>{});
  }
  test::TempHome home_;
  void SetUp() override {
    TokenTest::SetUp();
    logger::OpenLogFile();
  }
};

TEST_F(Certificates, ListsEveryCertificateWithItsFields) {
  const auto certs = ReadAll();
  ASSERT_EQ(certs.size(), test::UserNames().size());
  for (size_t i = 0; i < certs.size(); ++i) {
    const auto& c = certs[i];
    const auto& user = test::User(c.Label);
    SCOPED_TRACE(c.Label);
    EXPECT_EQ(c.Value, user.certificateDer);
    EXPECT_EQ(c.CKAId.size(), 1u);
    EXPECT_EQ(Base64Encode(c.SerialNumber), user.serialText);
    ASSERT_TRUE(c.Key);
    EXPECT_EQ(c.Key->kind == SignatureScheme::Kind::Ecdsa, user.keyKind != "rsa");
    EXPECT_EQ(c.CN, CommonName(user.name, "-subject"));
    EXPECT_EQ(c.IssuerCN, CommonName(user.name, "-issuer"));
    // notAfter in UTC, as OpenSSL reads it
    const unsigned char* p = c.Value.data();
    ::X509* parsed = d2i_X509(nullptr, &p, static_cast<long>(c.Value.size()));
    std::tm tm{};
    ASSERT_EQ(ASN1_TIME_to_tm(X509_get0_notAfter(parsed), &tm), 1);
    char date[16];
    std::strftime(date, sizeof date, "%Y-%m-%d", &tm);
    EXPECT_EQ(c.ValidDate, date);
    X509_free(parsed);
  }
}

TEST_F(Certificates, SerialTextDropsTheSignByteAndKeepsStandardLetters) {
  const auto certs = ReadAll();
  const auto it = std::find_if(certs.begin(), certs.end(), [](const X509& c) { return c.Label == "signbyte"; });
  ASSERT_NE(it, certs.end());
  // DER serial 00 FB EF FF ...: the sign byte is not part of the serial number.
  EXPECT_EQ(it->SerialNumber.front(), 0xFB);
  EXPECT_EQ(SerialText::Of(it->SerialNumber).text(), "++//ASNFZ4mrze8=");
}

TEST_F(Certificates, JsonFormHasTheFieldsInOrderAndNullForAMissingModulus) {
  const auto certs = ReadAll();
  for (const auto& c : certs) {
    JsonWriter w;
    WriteJson(w, c);
    const std::string json = w.Take();
    EXPECT_TRUE(json.starts_with(R"({"Label":")")) << json;
    size_t at = 0;
    for (const char* key : {"\"CKAId\":", "\"Value\":", "\"SerialNumber\":", "\"Modulus\":", "\"CN\":", "\"IssuerCN\":",
                            "\"ValidDate\":"}) {
      const auto found = json.find(key, at);
      ASSERT_NE(found, std::string::npos) << key;
      at = found;
    }
    if (c.Label == "eve") {
      EXPECT_NE(json.find(R"("Modulus":null)"), std::string::npos);
    }
  }
}

TEST_F(Certificates, ListingStopsAtOneHundred) {
  {
    test::DirectToken direct;
    const auto& der = test::User("alice").certificateDer;
    for (size_t i = direct.Count(CKO_CERTIFICATE); i < 101; ++i) direct.AddCertificate("copy", Bytes{0x7F}, der);
    ASSERT_EQ(direct.Count(CKO_CERTIFICATE), 101u);
  }
  EXPECT_EQ(ReadAll().size(), 100u);
}

TEST_F(Certificates, EmptyTokenAndFailuresAreErrorsNotExits) {
  {
    test::DirectToken direct;
    direct.DestroyAll(CKO_CERTIFICATE);
  }
  auto none = WithToken([](hsm& t) { return P_ReadCertificates(t); });
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "no certificates found");
  EXPECT_NE(test::ReadLog(home_.path()).find(": certificates not found.\n"), std::string::npos);

  // A token pulled out mid-operation must not end the program.
  const struct {
    const char* scenario;
    const char* logLine;
  } faults[] = {
      {"a C_OpenSession=0x32", "open session failed: pkcs11: 0x32: CKR_DEVICE_REMOVED"},
      {"a C_FindObjectsInit=0x32", "object find init failed: pkcs11: 0x32: CKR_DEVICE_REMOVED"},
      {"a C_FindObjects=0x32", "object find failed: pkcs11: 0x32: CKR_DEVICE_REMOVED"},
  };
  for (const auto& f : faults) {
    SetScenario(std::string("a token\n") + f.scenario + "\n");
    auto read = WithToken([](hsm& t) { return P_ReadCertificates(t); });
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, "pkcs11: 0x32: CKR_DEVICE_REMOVED");
    auto deleted = WithToken([](hsm& t) { return P_DeleteCertificate(t, Pin(test::kUserPin), "x"); });
    EXPECT_FALSE(deleted);
    EXPECT_NE(test::ReadLog(home_.path()).find(f.logLine), std::string::npos) << f.logLine;
  }
}

TEST_F(Certificates, DeletesTheFirstCertificateWhoseSerialTextMatches) {
  const std::string serial = test::User("signbyte").serialText;  // "++//ASNFZ4mrze8="
  const struct {
    std::string text;
    const char* error;
  } misses[] = {
      {"--__ASNFZ4mrze8=", "Тоон гэрчилгээ олдсонгүй."},  // URL-safe letters name nothing
      {"++//ASNFZ4mrze8", "Тоон гэрчилгээ олдсонгүй."},   // nor does missing padding
      {"AP//ASNFZ4mrze8=", "Тоон гэрчилгээ олдсонгүй."},
  };
  for (const auto& m : misses) {
    auto r = WithToken([&](hsm& t) { return P_DeleteCertificate(t, Pin(test::kUserPin), m.text); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, m.error);
  }
  auto wrongPin = WithToken([&](hsm& t) { return P_DeleteCertificate(t, Pin("000000"), serial); });
  EXPECT_EQ(wrongPin.error().message, "Пин код буруу байна.");

  {  // a second object with the same serial number
    test::DirectToken direct;
    direct.AddCertificate("signbyte-copy", Bytes{0x42}, test::User("signbyte").certificateDer);
  }
  const size_t keysBefore = WithToken([](hsm& t) { return P_ReadKeys(t, Pin(test::kUserPin)); })->size();
  ASSERT_TRUE(WithToken([&](hsm& t) { return P_DeleteCertificate(t, Pin(test::kUserPin), serial); }));

  const auto left = ReadAll();
  // Only the first match in the token's search order goes; the other stays.
  EXPECT_EQ(std::count_if(left.begin(), left.end(), [](const X509& c) { return c.Label.starts_with("signbyte"); }), 1);
  // Only the certificate object goes; its key stays.
  EXPECT_EQ(WithToken([](hsm& t) { return P_ReadKeys(t, Pin(test::kUserPin)); })->size(), keysBefore);

  const std::string log = test::ReadLog(home_.path());
  const std::string found = "Found " + std::to_string(test::UserNames().size() + 1) + " certificates.\n";
  EXPECT_NE(log.find(found), std::string::npos) << log;
  EXPECT_NE(log.find("comparing " + serial + " to " + serial + "\n"), std::string::npos);
}

TEST_F(Certificates, DeletionTheModuleRefusesIsReportedAndLogged) {
  SetScenario("a token\na C_DestroyObject=0x30\n");
  auto r = WithToken([](hsm& t) { return P_DeleteCertificate(t, Pin(test::kUserPin), test::User("alice").serialText); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Гэрчилгээ устгалт амжилтгүй боллоо.");
  EXPECT_NE(test::ReadLog(home_.path()).find("cant delete certificate pkcs11: 0x30: CKR_DEVICE_ERROR\n"),
            std::string::npos);
  EXPECT_EQ(ReadAll().size(), test::UserNames().size());
}

// RSA keys by their moduli and EC keys by their points (which their public keys give), each in
// lower-case hex, side by side.
TEST_F(Certificates, KeysAreListedAsLowerCaseHexModuliAndPoints) {
  auto keys = WithToken([](hsm& t) { return P_ReadKeys(t, Pin(test::kUserPin)); });
  ASSERT_TRUE(keys) << keys.error().message;
  const auto certs = ReadAll();
  std::vector<std::string> expected;
  for (const auto& c : certs) {
    if (c.Label != "eve") expected.push_back(ToHex(c.Key->publicValue));  // eve's key is not on the token
  }
  std::sort(expected.begin(), expected.end());
  std::vector<std::string> listed = *keys;
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, expected);

  auto wrongPin = WithToken([](hsm& t) { return P_ReadKeys(t, Pin("000000")); });
  EXPECT_EQ(wrongPin.error().message, "Пин код буруу байна.");

  {
    test::DirectToken direct;
    direct.DestroyAll(CKO_PRIVATE_KEY);
  }
  auto none = WithToken([](hsm& t) { return P_ReadKeys(t, Pin(test::kUserPin)); });
  EXPECT_EQ(none.error().message, "Токен төхөөрөмжид түлхүүр байхгүй байна.");
}

TEST_F(Certificates, PrivateKeyIsFoundByExactModulusBytes) {
  const auto certs = ReadAll();
  const X509& alice = *std::find_if(certs.begin(), certs.end(), [](const X509& c) { return c.Label == "alice"; });
  auto found = WithToken([&](hsm& t) {
    (void)P_Login(t, Pin(test::kUserPin));
    auto h = P_GetPrivateKeyHandle(t, alice.Key->publicValue);
    P_Logout(t);
    return h;
  });
  EXPECT_TRUE(found);

  // A module that stores the modulus with a leading zero byte matches no certificate.
  SetScenario("a token\na padded-modulus\n");
  auto padded = WithToken([&](hsm& t) {
    (void)P_Login(t, Pin(test::kUserPin));
    auto h = P_GetPrivateKeyHandle(t, alice.Key->publicValue);
    P_Logout(t);
    return h;
  });
  ASSERT_FALSE(padded);
  EXPECT_EQ(padded.error().message, "key not found");
}

}  // namespace
}  // namespace orvel::crypto
