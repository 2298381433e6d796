#pragma once
// SoftHSM as the token of the tests. A base token is built once per test process (every test
// PKI user's certificate and RSA key); each test works on a fresh copy of it, reached through
// the fault-injecting test module, whose scenario the test sets.
#include <gtest/gtest.h>
#include <p11-kit/pkcs11.h>

#include <filesystem>
#include <string>
#include <vector>

#include "crypto/discovery.h"
#include "crypto/login.h"
#include "utils/bytes.h"

namespace orvel::test {

// Recognisable, so that a scan of every log and output of the test run can tell it is never
// there (scripts/test.sh).
constexpr char kUserPin[] = ORVEL_TEST_USER_PIN;
// The new PIN a keypad types at a PIN change (the test module's protected-path scenario).
constexpr char kPadNewPin[] = ORVEL_TEST_PAD_NEW_PIN;
constexpr char kSoPin[] = "87654321";
constexpr char kTokenLabel[] = "orvel-test";

// The test PKI made by tools/pki.py: users' certificates, keys and serial texts.
struct PkiUser {
  std::string name;
  Bytes certificateDer;
  std::string keyPem;  // PKCS#8
  std::string serialText;
  std::string issuer;
  std::string keyKind;  // "rsa", "ecdsa" (P-256) or "ecdsa-p384"
};
const std::filesystem::path& PkiDir();
const PkiUser& User(const std::string& name);
const std::vector<std::string>& UserNames();

// Direct PKCS#11 access to SoftHSM (not through the code under test), for setting up and
// inspecting a token. Initialises SoftHSM on construction and finalizes it when done.
class DirectToken {
 public:
  DirectToken();  // logged in as the user on the test token
  ~DirectToken();
  DirectToken(const DirectToken&) = delete;
  DirectToken& operator=(const DirectToken&) = delete;

  CK_OBJECT_HANDLE AddCertificate(const std::string& label, ByteView id, ByteView der);
  // An RSA private key from a PKCS#8 PEM. `visibleBeforeLogin`: CKA_PRIVATE false, as many
  // cards show their keys (without their secret parts) to whoever has not logged in.
  // The private key in `pem`, RSA or EC; an EC key comes with its public key object (CKA_ID,
  // CKA_EC_POINT), as tokens keep them. Its handle.
  CK_OBJECT_HANDLE AddKey(const std::string& label, ByteView id, const std::string& pem,
                          bool visibleBeforeLogin = false);
  void DestroyAll(CK_OBJECT_CLASS cls);
  size_t Count(CK_OBJECT_CLASS cls);
  CK_TOKEN_INFO TokenInfo();

 private:
  std::vector<CK_OBJECT_HANDLE> FindAll(CK_OBJECT_CLASS cls);

  CK_FUNCTION_LIST* f_ = nullptr;
  CK_SLOT_ID slot_ = 0;
  CK_SESSION_HANDLE session_ = 0;
};

// Makes `dir`/softhsm2.conf and `dir`/tokens: an initialised token holding every test user's
// certificate and, for RSA users, the private key (CKA_ID = the user's index, from 1).
// Points SOFTHSM2_CONF at it.
void BuildTestToken(const std::filesystem::path& dir);

// Whether SoftHSM is initialised right now (probes with C_Initialize and undoes it).
bool SoftHsmInitialized();
// Finalizes SoftHSM if something left it initialised.
void ResetSoftHsm();

// A test on a fresh copy of the base token, seen through vendor module "a" unless the
// scenario says otherwise.
class TokenTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Replaces the scenario (lines as the test module reads them).
  void SetScenario(const std::string& lines);
  // The journal lines of the test module since the last SetScenario.
  std::vector<std::string> Journal();
  // Waits (at most 20 s) until the journal holds `line` `times` times.
  bool WaitForJournal(const std::string& line, size_t times = 1);

  // Runs `work` on the handle of a fresh token operation, which ends (finalize, unload) after.
  template <class F>
  auto WithToken(F work) {
    auto op = crypto::TokenOperation::Open();
    if (!op) ADD_FAILURE() << op.error().message;
    return work(op->handle());
  }

  // Runs `work` within a login with `pin` on a fresh token operation; the login's failure when
  // it fails.
  template <class F>
  auto WithLogin(const std::string& pin, F work) {
    using Answer = decltype(work(std::declval<crypto::LoginScope&>()));
    return WithToken([&](crypto::hsm& token) -> Answer {
      const crypto::Pin typed(pin);
      crypto::LoginScope login(token, typed);
      if (!login.status()) return std::unexpected(login.status().error());
      return work(login);
    });
  }

  std::filesystem::path dir_;
};

}  // namespace orvel::test
