#include "crypto/signing.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "crypto/certificates.h"
#include "crypto/discovery.h"
#include "support/openssl_helpers.h"
#include "support/softhsm.h"

namespace orvel::crypto {
namespace {

using test::AesDecrypt;
using test::RsaDecrypt;
using test::VerifiesSignature;

class Signing : public test::TokenTest {
 protected:
  X509 Certificate(const std::string& user) {
    auto certs = WithToken([](hsm& t) { return P_ReadCertificates(t); });
    return *std::find_if(certs->begin(), certs->end(), [&](const X509& c) { return c.Label == user; });
  }
};

TEST_F(Signing, SignsExactlyTheGivenBytesWithSha256RsaPkcs1) {
  const X509 alice = Certificate("alice");
  const std::string text = "Сайн уу, abc";
  auto fromText = WithLogin(test::kUserPin, [&](LoginScope& l) { return P_Sign(l, AsBytes(text), alice); });
  ASSERT_TRUE(fromText) << fromText.error().message;
  EXPECT_EQ(fromText->size(), alice.Key->publicValue.size());
  EXPECT_TRUE(VerifiesSignature("alice", AsBytes(text), *fromText));
  const Bytes bytes = ToBytes(text);
  auto fromBytes = WithLogin(test::kUserPin, [&](LoginScope& l) { return P_Sign(l, bytes, alice); });
  EXPECT_EQ(*fromText, *fromBytes);  // PKCS#1 v1.5 is deterministic
  // The session logged out again: the journal ends with logout, close, finalize.
  const auto journal = Journal();
  ASSERT_GE(journal.size(), 3u);
  EXPECT_TRUE(journal[journal.size() - 3].starts_with("a C_Logout"));
  EXPECT_TRUE(journal[journal.size() - 2].starts_with("a C_CloseSession"));
  EXPECT_TRUE(journal[journal.size() - 1].starts_with("a C_Finalize"));
}

// However the token wants to be asked, the signature is the same PKCS#1 v1.5 SHA-256 one, and
// every login and signature happens on the calls the token expects.
TEST_F(Signing, SignsTheWayTheTokenAsks) {
  const X509 alice = Certificate("alice");
  const auto sign = [&] {
    return WithLogin(test::kUserPin, [&](LoginScope& l) {
      P_ReadMechanisms(l.token());
      return P_Sign(l, AsBytes("data"), alice);
    });
  };
  const Bytes reference = *sign();
  const struct {
    const char* scenario;
    std::vector<std::string> calls;  // in this order among the journal's lines
  } cases[] = {
      // Only raw RSA: the program hashes and hands over the DigestInfo.
      {"a no-sha256-rsa", {"a C_SignInit 0x0", "a C_Sign 0x0"}},
      // A qualified-signature key: logged in for once more after C_SignInit.
      {"a always-authenticate", {"a C_Login 0x0", "a C_SignInit 0x0", "a C_Login 0x0", "a C_Sign 0x0"}},
      // A reader with a keypad: the PIN is typed there, and the program's is never sent.
      {"a protected-path", {"a C_Login 0x0", "a C_Sign 0x0"}},
      {"a protected-path\na always-authenticate", {"a C_Login 0x0", "a C_SignInit 0x0", "a C_Login 0x0", "a C_Sign 0x0"}},
  };
  for (const auto& c : cases) {
    SetScenario(std::string("a token\n") + c.scenario + "\n");
    auto signature = sign();
    ASSERT_TRUE(signature) << c.scenario << ": " << signature.error().message;
    EXPECT_EQ(*signature, reference) << c.scenario;
    const auto journal = Journal();
    auto at = journal.begin();
    for (const auto& call : c.calls) {
      at = std::find(at, journal.end(), call);
      ASSERT_NE(at, journal.end()) << c.scenario << ": no " << call << " where expected";
      ++at;
    }
  }
  // The person at the keypad types a wrong PIN: the token's answer in the person's words.
  SetScenario("a token\na protected-path\na pad-types-wrong\n");
  EXPECT_EQ(sign().error().message, "Пин код буруу байна.");
}

// EC keys beside the RSA ones: ECDSA as r‖s, with SHA-256 for P-256 and SHA-384 for P-384,
// hashed by the token where it lists a mechanism that hashes (CKM_ECDSA_SHA256/384), else by
// the program for CKM_ECDSA; found after the login by CKA_ID and confirmed by the public key's
// CKA_EC_POINT, the private key giving none.
TEST_F(Signing, EcKeysSignWithEcdsaAsRAndS) {
  const struct {
    const char* user;
    size_t length;
  } keys[] = {{"ecp256", 64}, {"ecp384", 96}};
  for (const char* scenario : {"a token\n", "a token\na ecdsa-hashing\n"}) {
    for (const auto& k : keys) {
      SCOPED_TRACE(std::string(scenario) + k.user);
      SetScenario(scenario);
      const X509 cert = Certificate(k.user);
      const std::string data = "гэрээ №7";
      auto signature = WithLogin(test::kUserPin, [&](LoginScope& l) {
        P_ReadMechanisms(l.token());
        return P_Sign(l, AsBytes(data), cert);
      });
      ASSERT_TRUE(signature) << signature.error().message;
      EXPECT_EQ(signature->size(), k.length);
      EXPECT_TRUE(VerifiesSignature(k.user, AsBytes(data), *signature));
    }
  }
}

TEST_F(Signing, SignFailures) {
  const X509 alice = Certificate("alice");
  const X509 eve = Certificate("eve");
  const auto sign = [&](const char* pin, const X509& cert) {
    return WithLogin(pin, [&](LoginScope& l) { return P_Sign(l, AsBytes("data"), cert); });
  };
  EXPECT_EQ(sign("000000", alice).error().message, "Пин код буруу байна.");
  EXPECT_EQ(sign(test::kUserPin, eve).error().message, "key not found");  // her key is not on the token
  SetScenario("a token\na C_SignInit=0x68\n");
  EXPECT_EQ(sign(test::kUserPin, alice).error().message,
            "signature initialization failed: pkcs11: 0x68: CKR_KEY_FUNCTION_NOT_PERMITTED");
  SetScenario("a token\na C_Sign=0x30\n");
  EXPECT_EQ(sign(test::kUserPin, alice).error().message, "sign failed: pkcs11: 0x30: CKR_DEVICE_ERROR");
  SetScenario("a token\n");
  {
    test::DirectToken direct;
    direct.DestroyAll(CKO_PRIVATE_KEY);
  }
  EXPECT_EQ(sign(test::kUserPin, alice).error().message, "key not found");
}

TEST_F(Signing, EncryptsUnderAFreshTokenAesKey) {
  const Bytes iv(16, 0x24);
  const struct { size_t in, out; } sizes[] = {{0, 16}, {15, 16}, {16, 32}, {100, 112}};
  Bytes lastKey;
  for (const auto& s : sizes) {
    const Bytes data(s.in, 0x61);
    auto result = WithLogin(test::kUserPin, [&](LoginScope& l) { return P_EncryptAES(l, iv, data); });
    ASSERT_TRUE(result) << s.in << ": " << result.error().message;
    EXPECT_EQ(result->ciphertext.size(), s.out);
    ASSERT_EQ(result->key.size(), 16u);
    EXPECT_NE(result->key, lastKey);  // a new key every call
    EXPECT_EQ(AesDecrypt(result->key, iv, result->ciphertext), data);
    lastKey = result->key;
  }
  auto wrongPin = WithLogin("000000", [&](LoginScope& l) { return P_EncryptAES(l, iv, Bytes{}); });
  EXPECT_EQ(wrongPin.error().message, "Пин код буруу байна.");
  // Failures of the module's key generation and encryption, each in its own words.
  const struct {
    const char* fault;
    const char* message;
  } faults[] = {
      {"C_GenerateKey=0x30", "key generation failed: pkcs11: 0x30: CKR_DEVICE_ERROR"},
      {"C_EncryptInit=0x68", "encryption initialization failed: pkcs11: 0x68: CKR_KEY_FUNCTION_NOT_PERMITTED"},
      {"C_Encrypt=0x30", "pkcs11: 0x30: CKR_DEVICE_ERROR"},
  };
  for (const auto& f : faults) {
    SetScenario(std::string("a token\na ") + f.fault + "\n");
    auto failed = WithLogin(test::kUserPin, [&](LoginScope& l) { return P_EncryptAES(l, iv, Bytes{1}); });
    ASSERT_FALSE(failed) << f.fault;
    EXPECT_EQ(failed.error().message, f.message);
    EXPECT_EQ(Journal()[Journal().size() - 3], "a C_Logout 0x0") << f.fault;  // logged out all the same
  }
  // A token that makes no AES keys: the key comes from the program's random source and the
  // program encrypts, with the same result in kind.
  for (const char* refusal : {"C_GenerateKey=0x54", "C_GenerateKey=0x70"}) {
    SetScenario(std::string("a token\na ") + refusal + "\n");
    const Bytes data(40, 0x62);
    auto result = WithLogin(test::kUserPin, [&](LoginScope& l) { return P_EncryptAES(l, iv, data); });
    ASSERT_TRUE(result) << refusal << ": " << result.error().message;
    EXPECT_EQ(result->ciphertext.size(), 48u);
    EXPECT_EQ(AesDecrypt(result->key, iv, result->ciphertext), data);
  }
  // A module that makes generated keys sensitive refuses to give the value out.
  SetScenario("a token\na sensitive-keys\n");
  auto sensitive = WithLogin(test::kUserPin, [&](LoginScope& l) { return P_EncryptAES(l, iv, Bytes{1}); });
  ASSERT_FALSE(sensitive);
  EXPECT_EQ(sensitive.error().message, "pkcs11: 0x11: CKR_ATTRIBUTE_SENSITIVE");
}

TEST_F(Signing, EncryptsToARecipientCertificate) {
  const Bytes block(32, 0x5A);
  const auto& aliceDer = test::User("alice").certificateDer;
  auto first = P_EncryptRSA(block, aliceDer);
  auto second = P_EncryptRSA(block, aliceDer);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->size(), 256u);
  EXPECT_NE(*first, *second);  // random padding
  EXPECT_EQ(RsaDecrypt("alice", *first), block);

  EXPECT_TRUE(P_EncryptRSA(Bytes(245, 1), aliceDer));
  EXPECT_EQ(P_EncryptRSA(Bytes(246, 1), aliceDer).error().message, "шифрлэлт амжилтгүй");
  EXPECT_EQ(P_EncryptRSA(block, Bytes{}).error().message, "тоон гэрчилгээ алдаатай байна");
  EXPECT_EQ(P_EncryptRSA(block, ToBytes("not a certificate")).error().message, "тоон гэрчилгээ алдаатай байна");
  EXPECT_EQ(P_EncryptRSA(block, test::User("eve").certificateDer).error().message, "шифрлэлт амжилтгүй");
}

}  // namespace
}  // namespace orvel::crypto
