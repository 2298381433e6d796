// The service and the window on a second real module: libtpm2-pkcs11 on a software TPM, reached
// through the test module as SoftHSM is. It differs from SoftHSM where it matters to the
// program: its private keys show only after login, it makes no AES keys (C_GenerateKey answers
// CKR_FUNCTION_NOT_SUPPORTED), its serial number is all zeros, and a second slot with an empty,
// uninitialised token follows the one in use. Beside two RSA keys it holds a P-256 key.
#include <functional>
#include <optional>

#include "app/app.h"
#include "pdf/pdf_fixture.h"
#include "service/service_fixture.h"
#include "support/tpm_token.h"

namespace orvel::ws {
namespace {

namespace fs = std::filesystem;

// The users on the TPM, in the order of their CKA_IDs.
const std::vector<std::string> kUsers = {"alice", "bob", "ecp256"};

class Tpm : public Service {
 protected:
  void SetUp() override {
    Service::SetUp();
    tpm_.emplace(kUsers);
    ASSERT_TRUE(tpm_->status()) << tpm_->status().error().message;
    SetScenario("a token\n");
    const auto made = test::RunCommand("qpdf " + (test::kFixtures / "one-page-no-xref.pdf").string() +
                                       " --object-streams=disable " + document_.string());
    ASSERT_TRUE(made.status == 0 || made.status == 3) << made.text;
    verifier_.emplace(home_.path() / "nss", home_.path());
  }

  // The PDF in `reply`, as the verifiers see it.
  test::Verdict VerifyPdfReply(const json& reply) {
    const fs::path file = home_.path() / "reply.pdf";
    test::WriteFile(file, ToString(*Base64Decode(reply["pdf"].get<std::string>())));
    return verifier_->Verify(file);
  }

  std::optional<test::TpmToken> tpm_;
  fs::path document_ = home_.path() / "document.pdf";
  std::optional<test::PdfVerifier> verifier_;
  test::DebianPythonFirst python_;
};

TEST_F(Tpm, SignsEveryRequestType) {
  const json positioned = {{"page", 1}, {"x", 50}, {"y", 60}, {"width", 100}, {"height", 40}};
  const auto pdfRequest = [&](std::string_view type, json request) {
    request["type"] = type;
    request["pdf"] = Base64Encode(test::ReadFile(document_));
    return request.dump();
  };
  const auto signs = [](const std::string& user, const std::string& data) {
    return [=](const json& reply) {
      EXPECT_TRUE(test::VerifiesSignature(user, AsBytes(data), *Base64Decode(reply["signature"].get<std::string>())));
    };
  };
  const auto signsTemplate = [](const json& reply) {
    const std::string tobesigned = reply["tobesigned"];
    EXPECT_TRUE(test::VerifiesSignature("bob", AsBytes(tobesigned), *Base64Decode(reply["signature"].get<std::string>())));
    const json t = json::parse(tobesigned);
    EXPECT_EQ(t["data"], "<order id=1>");
    EXPECT_EQ(t["keyID"], Base64Encode(test::TpmToken::KeyId(1)));  // bob's, read from the TPM
  };
  const auto signsAndEncrypts = [](const json& reply) {
    const Bytes block = test::RsaDecrypt("carol", *Base64Decode(reply["meta"].get<std::string>()));
    ASSERT_EQ(block.size(), 32u);
    const Bytes iv(block.begin(), block.begin() + 16), key(block.begin() + 16, block.end());
    const std::string tobesigned =
        ToString(test::AesDecrypt(key, iv, *Base64Decode(reply["cipher"].get<std::string>())));
    EXPECT_TRUE(test::VerifiesSignature("alice", AsBytes(tobesigned), *Base64Decode(reply["signature"].get<std::string>())));
    EXPECT_EQ(json::parse(tobesigned)["data"], "secret & data");
  };
  const auto validPdf = [&](const json& reply) { test::ExpectValid(VerifyPdfReply(reply)); };
  const struct {
    const char* what;
    std::string user;
    std::string request;
    std::function<void(const json&)> check;
  } cases[] = {
      {"text", "alice", SignRequest(kOne, "abc"), signs("alice", "abc")},
      {"template", "bob", SignRequest(kTwo, "<order id=1>"), signsTemplate},
      {"sign and encrypt", "alice",
       SignRequest(kThree, "secret & data", Base64Encode(test::User("carol").certificateDer)), signsAndEncrypts},
      {"PDF", "bob", pdfRequest(kSignPdf, json::object()), validPdf},
      {"positioned PDF", "bob", pdfRequest(kSignPositionPdf, positioned), validPdf},
      {"text by the P-256 key", "ecp256", SignRequest(kOne, "abc"), signs("ecp256", "abc")},
      {"PDF by the P-256 key", "ecp256", pdfRequest(kSignPdf, json::object()), validPdf},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    window_.QueuePinAnswer(PinAnswerFor(c.user));
    const json reply = Ask(c.request);
    ASSERT_EQ(reply["status"], "success") << reply.dump().substr(0, 300);
    if (reply.contains("certificate")) {
      EXPECT_EQ(*Base64Decode(reply["certificate"].get<std::string>()), test::User(c.user).certificateDer);
    }
    c.check(reply);
  }
  // The AES key of the encrypted template came from OpenSSL: the TPM refused to make one.
  const auto journal = Journal();
  EXPECT_NE(std::find(journal.begin(), journal.end(), "a C_GenerateKey 0x54"), journal.end());
}

TEST_F(Tpm, TheWindowListsTheCertificates) {
  app::App app;
  const json answer = json::parse(app.GetCerts());
  ASSERT_EQ(answer["status"], "success") << answer.dump();
  ASSERT_EQ(answer["result"].size(), kUsers.size());
  for (const auto& cert : answer["result"]) {
    EXPECT_EQ(cert["SerialNumber"], test::User(cert["Label"]).serialText) << cert.dump();
  }
}

TEST_F(Tpm, TheWindowSignsAPdfOnDisk) {
  app::App app;
  const std::string answer = app.SignPdfFile(document_.string(), test::kUserPin, test::User("bob").serialText);
  const fs::path signedCopy = home_.path() / "document.signed.pdf";
  EXPECT_EQ(answer, R"({"status":"success","error":"","result":"Амжилттай зурагдлаа.\n)" + signedCopy.string() + R"("})");
  test::ExpectValid(verifier_->Verify(signedCopy));
}

}  // namespace
}  // namespace orvel::ws
