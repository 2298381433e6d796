#include "app/app.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>

#include "crypto/login.h"
#include "logger/logger.h"
#include "support/files.h"
#include "support/scripted_window.h"
#include "support/softhsm.h"
#include "support/temp_home.h"
#include "utils/base64.h"

namespace orvel::app {
namespace {

namespace fs = std::filesystem;

class BoundMethods : public test::TokenTest {
 protected:
  void SetUp() override {
    TokenTest::SetUp();
    logger::OpenLogFile();
  }
  std::string Log() { return test::ReadLog(home_.path()); }

  test::TempHome home_;
  App app_;
};

TEST_F(BoundMethods, GetCertsAnswersTheListInTheEnvelope) {
  const auto answer = nlohmann::json::parse(app_.GetCerts());
  EXPECT_EQ(answer["status"], "success");
  EXPECT_EQ(answer["error"], "");
  ASSERT_EQ(answer["result"].size(), test::UserNames().size());
  for (const auto& cert : answer["result"]) {
    EXPECT_EQ(cert["SerialNumber"], test::User(cert["Label"]).serialText);
  }
  EXPECT_NE(Log().find(": reading certs...\n"), std::string::npos);
}

TEST_F(BoundMethods, TokenMethodsAnswerErrorsAlone) {
  EXPECT_EQ(app_.GetKeys("000000"), R"({"status":"error","error":"Пин код буруу байна.","result":null})");
  EXPECT_EQ(app_.ChangePin("000000", "111111"), R"({"status":"error","error":"Пин код буруу байна.","result":null})");
  EXPECT_EQ(app_.DeleteCert(test::kUserPin, "AAAA"),
            R"({"status":"error","error":"Тоон гэрчилгээ олдсонгүй.","result":null})");
  SetScenario("");
  const std::string noToken = R"({"status":"error","error":"Токен төхөөрөмжөө залгана уу.2","result":null})";
  EXPECT_EQ(app_.GetCerts(), noToken);
  EXPECT_EQ(app_.GetKeys(test::kUserPin), noToken);
  EXPECT_EQ(app_.DeleteCert(test::kUserPin, "AAAA"), noToken);
  EXPECT_EQ(app_.ChangePin(test::kUserPin, "111111"), noToken);
  EXPECT_EQ(Log().find("reading certs..."), std::string::npos);  // nothing is logged without a token
}

TEST_F(BoundMethods, TokenMethodsSucceed) {
  const auto keys = nlohmann::json::parse(app_.GetKeys(test::kUserPin));
  EXPECT_EQ(keys["status"], "success");
  EXPECT_FALSE(keys["result"].empty());
  EXPECT_EQ(app_.DeleteCert(test::kUserPin, test::User("alice").serialText),
            R"({"status":"success","error":"","result":null})");
  EXPECT_EQ(app_.ChangePin(test::kUserPin, "97531"),
            R"({"status":"success","error":"","result":"Амжилттай солилоо."})");
  EXPECT_EQ(nlohmann::json::parse(app_.GetKeys("97531"))["status"], "success");
  const std::string log = Log();
  EXPECT_NE(log.find(": reading keys...\n"), std::string::npos);
  EXPECT_NE(log.find(": deleting cert...\n"), std::string::npos);
  EXPECT_EQ(log.find(test::kUserPin), std::string::npos);  // no PIN in the log
  EXPECT_EQ(log.find("97531"), std::string::npos);
}

// The token's user PIN flags as C_GetTokenInfo reports them, the most serious one named, and
// whether its reader has a keypad.
TEST_F(BoundMethods, GetPinStatusNamesTheTokensPinFlag) {
  const struct {
    const char* scenario;
    const char* answer;
  } cases[] = {
      {"a token\n", R"({"status":"success","error":"","result":{"pinStatus":"ok","pinPad":false}})"},
      {"a token\na pin-flag count-low\n", R"({"status":"success","error":"","result":{"pinStatus":"countLow","pinPad":false}})"},
      {"a token\na pin-flag final-try\n", R"({"status":"success","error":"","result":{"pinStatus":"finalTry","pinPad":false}})"},
      {"a token\na pin-flag locked\n", R"({"status":"success","error":"","result":{"pinStatus":"locked","pinPad":false}})"},
      {"a token\na pin-flag count-low\na pin-flag final-try\n", R"({"status":"success","error":"","result":{"pinStatus":"finalTry","pinPad":false}})"},
      {"a token\na pin-flag final-try\na pin-flag locked\n", R"({"status":"success","error":"","result":{"pinStatus":"locked","pinPad":false}})"},
      {"", R"({"status":"error","error":"Токен төхөөрөмжөө залгана уу.2","result":null})"},
  };
  for (const auto& c : cases) {
    SetScenario(c.scenario);
    EXPECT_EQ(app_.GetPinStatus(), c.answer) << c.scenario;
  }
  SetScenario("a token\na protected-path\n");
  EXPECT_EQ(app_.GetPinStatus(), R"({"status":"success","error":"","result":{"pinStatus":"ok","pinPad":true}})");
  // SoftHSM's own flag: a wrong PIN sets it, the right one clears it again.
  SetScenario("a token\n");
  app_.GetKeys("000000");
  EXPECT_EQ(app_.GetPinStatus(), R"({"status":"success","error":"","result":{"pinStatus":"countLow","pinPad":false}})");
  app_.GetKeys(test::kUserPin);
  EXPECT_EQ(app_.GetPinStatus(), R"({"status":"success","error":"","result":{"pinStatus":"ok","pinPad":false}})");
}

// On a reader with a keypad the window's own flows wait for the person there; the page's Cancel
// ends the wait through the module, which lets go of the token at once, and the flow answers.
TEST_F(BoundMethods, TheKeypadWaitOfEachFlowEndsOnThePagesCancel) {
  test::ScriptedWindow window;
  app_.SetContext(&window);
  const fs::path typed = home_.path() / "typed";  // never made: the person never types
  const fs::path pdf = home_.path() / "doc.pdf";
  test::WriteFile(pdf, test::ReadFile(fs::path(ORVEL_SOURCE_DIR) / "tests/fixtures/one-page-no-xref.pdf"));
  const std::string alice = test::User("alice").serialText;
  const std::pair<const char*, std::function<std::string()>> flows[] = {
      {"GetKeys", [&] { return app_.GetKeys(""); }},
      {"DeleteCert", [&] { return app_.DeleteCert("", alice); }},
      {"ChangePin", [&] { return app_.ChangePin("", ""); }},
      {"SignPdfFile", [&] { return app_.SignPdfFile(pdf.string(), "", alice); }},
  };
  for (const auto& [name, flow] : flows) {
    SCOPED_TRACE(name);
    SetScenario("a token\na protected-path\na pad-waits-for " + typed.string() + "\n");
    auto answer = std::async(std::launch::async, flow);
    ASSERT_TRUE(WaitForJournal("a C_OpenSession 0x0"));  // the token is taken, its login under way
    window.Send("pinPadCancel");
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const auto reply = nlohmann::json::parse(answer.get());
    EXPECT_EQ(reply["status"], "error") << reply.dump();
    // The PDF signing's own words come before it, as before any failure of its signature.
    EXPECT_TRUE(reply["error"].get<std::string>().ends_with(crypto::kReaderWaitCancelled)) << reply.dump();
    const auto journal = Journal();
    EXPECT_EQ(std::count(journal.begin(), journal.end(), "a C_Finalize 0x0"), 1);
  }
  EXPECT_FALSE(fs::exists(home_.path() / "doc.signed.pdf"));
}

TEST_F(BoundMethods, OpenCertWritesThePreviewFileAndWaitsForTheViewer) {
  // A stand-in viewer on PATH records how it was called.
  const fs::path bin = home_.path() / "bin";
  fs::create_directories(bin);
  std::ofstream(bin / "gcr-viewer") << "#!/bin/sh\necho \"$@\" > \"$HOME/viewer-args\"\nexit ${VIEWER_STATUS:-0}\n";
  fs::permissions(bin / "gcr-viewer", fs::perms::owner_all);
  const std::string oldPath = std::getenv("PATH");
  ::setenv("PATH", (bin.string() + ":" + oldPath).c_str(), 1);

  const auto& der = test::User("alice").certificateDer;
  app_.OpenCert(Base64Encode(der));
  const fs::path file = home_.path() / ".tmp.cer";
  EXPECT_EQ(ToBytes(test::ReadFile(file)), der);
  EXPECT_EQ(test::ReadFile(home_.path() / "viewer-args"), file.string() + "\n");

  ::setenv("VIEWER_STATUS", "3", 1);
  app_.OpenCert(Base64Encode(der));
  ::unsetenv("VIEWER_STATUS");
  EXPECT_NE(Log().find("cert opening failed exit status 3\n"), std::string::npos);

  // Not Base64: nothing at all happens.
  fs::remove(file);
  app_.OpenCert("not base64!");
  EXPECT_FALSE(fs::exists(file));
  ::setenv("PATH", oldPath.c_str(), 1);
}

// The check screen's method: what -verify -json reports, in the envelope; a file that is no
// readable PDF answers an error with the reason.
TEST_F(BoundMethods, CheckSignaturesReportsEachSignatureInTheEnvelope) {
  const fs::path dir = home_.path() / "docs";
  fs::create_directories(dir);
  const fs::path unsigned_ = dir / "unsigned.pdf";
  fs::copy_file(fs::path(ORVEL_SOURCE_DIR) / "tests/fixtures/one-page-no-xref.pdf", unsigned_);
  const auto signedAnswer =
      nlohmann::json::parse(app_.SignPdfFile(unsigned_.string(), test::kUserPin, test::User("alice").serialText));
  ASSERT_EQ(signedAnswer["status"], "success") << signedAnswer;
  // "Signed.\n" and the copy's path.
  const std::string where = signedAnswer["result"];
  const std::string signedCopy = where.substr(where.find('\n') + 1);

  const auto checked = nlohmann::json::parse(app_.CheckSignatures(signedCopy));
  ASSERT_EQ(checked["status"], "success") << checked;
  ASSERT_EQ(checked["result"]["signatures"].size(), 1u);
  const auto& signature = checked["result"]["signatures"][0];
  EXPECT_EQ(signature["signer"], "Alice Testuser");
  EXPECT_EQ(signature["valid"], true) << signature;
  EXPECT_NE(Log().find(": checking signatures...\n"), std::string::npos);

  EXPECT_EQ(app_.CheckSignatures(unsigned_.string()), R"({"status":"success","error":"","result":{"signatures":[]}})");
  test::WriteFile(dir / "junk.pdf", "no PDF at all");
  const auto junk = nlohmann::json::parse(app_.CheckSignatures((dir / "junk.pdf").string()));
  EXPECT_EQ(junk["status"], "error");
  EXPECT_TRUE(junk["error"].get<std::string>().starts_with("PDF файлыг уншиж чадсангүй: ")) << junk;
  EXPECT_EQ(app_.CheckSignatures((dir / "notes.txt").string()),
            R"({"status":"error","error":"PDF файл сонгоно уу.","result":null})");
}

TEST(OpenPdfFile, AnswersByTheChosenPath) {
  test::ScriptedWindow window;
  App app;
  app.SetContext(&window);
  const struct {
    Result<std::string> chosen;
    std::string answer;
  } cases[] = {
      {std::string("/home/u/Contract.PDF"), R"({"status":"success","error":"","result":"/home/u/Contract.PDF"})"},
      {std::string("/home/u/a.pdf"), R"({"status":"success","error":"","result":"/home/u/a.pdf"})"},
      {std::string("/home/u/a.pdf.txt"), R"({"status":"error","error":"PDF файл сонгоно уу.","result":null})"},
      {std::string(".pdf"), R"({"status":"success","error":"","result":".pdf"})"},
      {std::string("pdf"), R"({"status":"error","error":"PDF файл сонгоно уу.","result":null})"},
      {std::string(), R"({"status":"error","error":"","result":null})"},  // cancelled
      {Fail("dialog failed"), R"({"status":"error","error":"Файлыг нээж чадсангүй.","result":null})"},
  };
  for (const auto& c : cases) {
    window.SetDialogResult(c.chosen);
    EXPECT_EQ(app.OpenPdfFile(), c.answer);
  }
}

}  // namespace
}  // namespace orvel::app
