// Every token operation with each of its module calls failing in turn: whatever fails, the
// operation ends with a clear answer, no crash, every session it opened closed, and the module
// finalized when discovery had handed it over.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "crypto/certificates.h"
#include "crypto/discovery.h"
#include "crypto/prepared_token.h"
#include "crypto/signing.h"
#include "logger/logger.h"
#include "pdf/sign.h"
#include "support/files.h"
#include "support/softhsm.h"
#include "support/temp_home.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;

// What an operation came to: success, or the error the user would see.
struct Outcome {
  bool ok = false;
  std::string error;
};

Outcome FromEnvelope(const std::string& text) {
  const auto envelope = nlohmann::json::parse(text);
  return {envelope["status"] == "success", envelope["error"].get<std::string>()};
}

template <class T>
Outcome FromResult(const Result<T>& r) {
  return {r.has_value(), r ? std::string() : r.error().message};
}

// What a data request does with the token: prepared as its prompt shows, then the login, the
// signature and, for the encrypted template, the encryption.
Result<Bytes> SignOnToken(bool encryptToo) {
  auto token = crypto::PreparedToken::Prepare();
  if (!token) return Fail(token.error());
  auto cert = token->Choose(crypto::SerialText(test::User("alice").serialText), {.notFound = "Тоон гэрчилгээ олдсонгүй."});
  if (!cert) return Fail(cert.error());
  const crypto::Pin pin(test::kUserPin);
  auto login = token->LogIn(pin);
  if (!login) return Fail(login.error());
  auto signature = P_Sign(*login, AsBytes("data"), *cert);
  if (!signature || !encryptToo) return signature;
  auto encrypted = P_EncryptAES(*login, Bytes(16, 7), AsBytes("data"));
  if (!encrypted) return Fail(encrypted.error());
  return std::move(encrypted->ciphertext);
}

class FaultSweep : public test::TokenTest {
 protected:
  void SetUp() override {
    TokenTest::SetUp();
    logger::OpenLogFile();
  }

  // The module calls of vendor a in the journal.
  std::vector<std::string> Calls() {
    std::vector<std::string> calls;
    for (const auto& line : Journal()) {
      if (line.starts_with("a ")) calls.push_back(line);
    }
    return calls;
  }

  // Whether an operation may rightly succeed when the nth call failed, judged by where the call
  // stands among those before it (which a fault cannot have changed):
  // - closing calls, whose failure leaves nothing to do (the module goes anyway), and ending a
  //   search that has given its handles;
  // - the mechanism list, without which the token is asked as one that hashes for itself;
  // - discovery's first initialisation of the module (C_Initialize and its slot list), since it
  //   initialises twice and heeds the second, and its C_GetTokenInfo, which looks only for
  //   CKR_GENERAL_ERROR;
  // - the searches for keys before any login (the private keys the token shows, and the EC
  //   public keys that confirm EC private keys), a head start that the search after the login
  //   makes up for.
  // Any other failed call must fail the operation.
  static bool Tolerated(const std::vector<std::string>& calls, size_t n) {
    const std::string& failed = calls[n - 1];
    const auto before = [&](const char* call) {
      return std::count_if(calls.begin(), calls.begin() + static_cast<long>(n - 1),
                           [&](const std::string& c) { return c.starts_with(std::string("a ") + call + " "); });
    };
    const auto is = [&](const char* call) { return failed.starts_with(std::string("a ") + call + " "); };
    if (is("C_Logout") || is("C_CloseSession") || is("C_Finalize") || is("C_FindObjectsFinal")) return true;
    if (is("C_GetMechanismList")) return true;
    if (is("C_Initialize") && before("C_Initialize") == 0) return true;
    if (is("C_GetSlotList") && before("C_Initialize") == 1) return true;
    if (is("C_GetTokenInfo") && before("C_GetTokenInfo") == 0) return true;
    if (before("C_Login") == 0) {
      if (is("C_FindObjectsInit") && before("C_FindObjectsInit") >= 1) return true;
      if ((is("C_FindObjects") || is("C_GetAttributeValue")) && before("C_FindObjectsInit") >= 2) return true;
    }
    return false;
  }

  // Runs `operation` with its first call failing, then its second, and so on until it makes
  // fewer calls than the one set to fail: each way it goes, every call of it has failed once.
  void Sweep(const std::function<Outcome()>& operation, const std::function<void()>& restore = {}) {
    size_t n = 1;
    for (;; ++n) {
      test::ResetSoftHsm();
      SetScenario("a token\na fail-call " + std::to_string(n) + "\n");
      const Outcome outcome = operation();
      const auto calls = Calls();
      if (calls.size() < n) {
        // No nth call: the operation ran its whole course untouched.
        EXPECT_TRUE(outcome.ok) << outcome.error;
        break;
      }
      SCOPED_TRACE("call " + std::to_string(n) + " (" + calls[n - 1] + ")");
      ASSERT_TRUE(calls[n - 1].ends_with(" 0x30")) << "the fault did not fire: " << calls[n - 1];
      if (outcome.ok) {
        EXPECT_TRUE(Tolerated(calls, n)) << "succeeded although " << calls[n - 1] << " failed";
      } else {
        EXPECT_FALSE(outcome.error.empty());
      }
      const auto opened = std::count(calls.begin(), calls.end(), "a C_OpenSession 0x0");
      const auto closed = std::count_if(calls.begin(), calls.end(),
                                        [](const std::string& c) { return c.starts_with("a C_CloseSession"); });
      EXPECT_EQ(opened, closed) << "a session left open";
      const bool discovered = outcome.error != "Токен төхөөрөмжөө залгана уу.2";
      if (discovered) {
        ASSERT_FALSE(calls.empty());
        EXPECT_TRUE(calls.back().starts_with("a C_Finalize")) << calls.back();
      }
      if (outcome.ok && restore) restore();
    }
    EXPECT_GT(n, 3u);
    test::ResetSoftHsm();
  }

  test::TempHome home_;
  app::App app_;
};

TEST_F(FaultSweep, Listing) {
  Sweep([&] { return FromEnvelope(app_.GetCerts()); });
}

TEST_F(FaultSweep, Deleting) {
  Sweep([&] { return FromEnvelope(app_.DeleteCert(test::kUserPin, test::User("alice").serialText)); },
        [] {
          test::ResetSoftHsm();
          test::DirectToken direct;
          direct.AddCertificate("alice", Bytes{1}, test::User("alice").certificateDer);
        });
}

TEST_F(FaultSweep, Keys) {
  Sweep([&] { return FromEnvelope(app_.GetKeys(test::kUserPin)); });
}

TEST_F(FaultSweep, PinChange) {
  Sweep([&] { return FromEnvelope(app_.ChangePin(test::kUserPin, test::kUserPin)); });
}

TEST_F(FaultSweep, SigningData) {
  Sweep([] { return FromResult(SignOnToken(false)); });
}

TEST_F(FaultSweep, SigningAndEncrypting) {
  Sweep([] { return FromResult(SignOnToken(true)); });
}

TEST_F(FaultSweep, SigningAPdf) {
  const fs::path source = home_.path() / "contract.pdf";
  const auto made = test::RunCommand("qpdf " + std::string(ORVEL_SOURCE_DIR) +
                                     "/tests/fixtures/one-page-no-xref.pdf --object-streams=disable " + source.string());
  ASSERT_TRUE(made.status == 0 || made.status == 3) << made.text;
  Sweep([&] {
    auto r = pdf::SignApiPDF(source, crypto::Pin(test::kUserPin), test::User("alice").serialText, {});
    fs::remove(home_.path() / "contract.signed.pdf");
    return FromResult(r);
  });
}

}  // namespace
}  // namespace orvel
