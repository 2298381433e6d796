// This program's own PDF signatures, made on the test token through the signing use case, at each
// level, checked by `orvel-client -verify`: the service's approvals from B-B to B-LTA, and the
// window's certification with the service's approval after it.
#include <gtest/gtest.h>

#include <cctype>

#include "pdf/pdf_fixture.h"
#include "pdf/sign.h"
#include "support/servers.h"
#include "verify/corpus.h"

namespace orvel::pdf {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class OwnSignatures : public test::PdfSigning {
 protected:
  fs::path Base(const std::string& name) {
    const fs::path path = dir_ / name;
    test::WriteFile(path, test::BaseDocument());
    return path;
  }
  json Checked(const fs::path& file, int status, bool offline = false) {
    const test::CheckerRun run = test::RunChecker(file, home_.path(), true, offline);
    EXPECT_EQ(run.status, status) << run.output << test::ReadFile(home_.path() / "stderr");
    return run.report["signatures"];
  }
  static void ExpectHolds(const json& s, const char* level, bool last = true) {
    EXPECT_EQ(s["signer"], "Alice Testuser") << s;
    EXPECT_EQ(s["intact"], true) << s;
    EXPECT_EQ(s["trusted"], true) << s;
    EXPECT_EQ(s["revocation"], "good") << s;
    EXPECT_EQ(s["coversWholeFile"], last) << s;
    EXPECT_EQ(s["laterChanges"], last ? "none" : "allowed") << s;
    EXPECT_EQ(s["level"], level) << s;
    EXPECT_EQ(s["valid"], true) << s;
  }

  const crypto::Pin pin_{test::kUserPin};
  const std::string alice_ = test::User("alice").serialText;
};

// Each level as the writer makes it: B-B without an authority, B-T with the signature's own
// time stamp, B-LT with the chain and its CRLs in the store the update adds, B-LTA with a
// document time stamp over that store. The store and the document time stamp come after the
// signature, so from B-LT on it no longer covers the whole file, which only allowed changes
// follow.
TEST_F(OwnSignatures, EachLevelIsReadBackAsMade) {
  test::TsaServer tsa(home_.path() / "tsa");
  for (PadesLevel level : {PadesLevel::BB, PadesLevel::BT, PadesLevel::BLT, PadesLevel::BLTA}) {
    const std::string name(PadesLevelName(level));
    SCOPED_TRACE(name);
    const bool stamped = IsTimeStamped(level);
    auto signedCopy = SignApiPDF(Base(name + ".pdf"), pin_, alice_,
                                 {.timeStampAuthority = stamped ? tsa.Url("/tsa") : "", .level = level});
    ASSERT_TRUE(signedCopy) << signedCopy.error().message;
    const json checked = Checked(signedCopy->path, 0);
    ASSERT_EQ(checked.size(), 1u);
    ExpectHolds(checked[0], name.c_str(), level == PadesLevel::BB || level == PadesLevel::BT);
    if (stamped) {
      EXPECT_EQ(checked[0]["timestamp"]["authority"], "ORVEL Test Time-Stamping Authority");
      EXPECT_EQ(checked[0]["timestamp"]["valid"], true);
    } else {
      EXPECT_TRUE(checked[0]["timestamp"].is_null());
    }
  }
}

// An issuing authority whose certificate names no CRL distribution point: signing checks what
// each certificate declares, and so does the checker, which must not call the signature's
// revocation unknown for the authority's sake.
TEST_F(OwnSignatures, AnAuthorityThatNamesNoRevocationSourceIsNotChecked) {
  test::TsaServer tsa(home_.path() / "tsa");
  auto signedCopy = SignApiPDF(Base("quiet.pdf"), pin_, test::User("underquietca").serialText,
                               {.timeStampAuthority = tsa.Url("/tsa"), .level = PadesLevel::BLT});
  ASSERT_TRUE(signedCopy) << signedCopy.error().message;
  const json checked = Checked(signedCopy->path, 0);
  ASSERT_EQ(checked.size(), 1u);
  EXPECT_EQ(checked[0]["revocation"], "good") << checked[0];
  EXPECT_EQ(checked[0]["level"], "B-LT") << checked[0];
  EXPECT_EQ(checked[0]["valid"], true) << checked[0];
  for (const json& problem : checked[0]["problems"]) EXPECT_NE(problem["code"], "revocation-unknown") << problem;
}

// Signers of an authority that answers by OCSP alone, EC and RSA: the checker judges their
// signatures from the OCSP answers they carry, with no network at all, at B-LT and B-LTA; a
// B-B signature of the same, which carries its answers in the CMS alone, too.
TEST_F(OwnSignatures, OcspAnswersTheyCarryAreEnoughToCheck) {
  test::TsaServer tsa(home_.path() / "tsa");
  for (const char* user : {"ecp256", "ecp384", "ecrsa"}) {
    for (PadesLevel level : {PadesLevel::BB, PadesLevel::BLT, PadesLevel::BLTA}) {
      const std::string name = std::string(user) + "-" + std::string(PadesLevelName(level));
      SCOPED_TRACE(name);
      auto signedCopy = SignApiPDF(Base(name + ".pdf"), pin_, test::User(user).serialText,
                                   {.timeStampAuthority = level == PadesLevel::BB ? "" : tsa.Url("/tsa"), .level = level});
      ASSERT_TRUE(signedCopy) << signedCopy.error().message;
      const json checked = Checked(signedCopy->path, 0, true);
      ASSERT_EQ(checked.size(), 1u);
      const std::string holder = static_cast<char>(std::toupper(user[0])) + std::string(user + 1) + " Testuser";
      EXPECT_EQ(checked[0]["signer"], holder) << checked[0];
      EXPECT_EQ(checked[0]["intact"], true) << checked[0];
      EXPECT_EQ(checked[0]["revocation"], "good") << checked[0];
      EXPECT_EQ(checked[0]["level"], PadesLevelName(level)) << checked[0];
      EXPECT_EQ(checked[0]["valid"], true) << checked[0];
    }
  }
}

TEST_F(OwnSignatures, AnApprovalAfterTheWindowsCertificationLeavesBothValid) {
  auto certified = SignPDF(Base("contract.pdf"), pin_, alice_, {});
  ASSERT_TRUE(certified) << certified.error().message;
  auto approved = SignApiPDF(*certified, pin_, alice_, {});
  ASSERT_TRUE(approved) << approved.error().message;
  const json both = Checked(approved->path, 0);
  ASSERT_EQ(both.size(), 2u);
  ExpectHolds(both[0], "B-B", false);
  ExpectHolds(both[1], "B-B");

  // The certification allows no annotation: one added after both signatures spoils both.
  test::Update update(test::ReadFile(approved->path));
  QPDFObjectHandle page = update.FirstPage();
  const int note =
      update.Add("<</Type /Annot /Subtype /Text /Rect [10 10 30 30] /Contents (note) /P " + page.unparse() + ">>");
  update.Set(page.getObjectID(),
             test::Rewritten(page, {"/Annots"},
                             "/Annots " + test::ArrayWith(page.getKey("/Annots"), std::to_string(note) + " 0 R")));
  test::WriteFile(dir_ / "annotated.pdf", update.Finish());
  const json spoiled = Checked(dir_ / "annotated.pdf", 1);
  ASSERT_EQ(spoiled.size(), 2u);
  for (const json& s : spoiled) {
    EXPECT_EQ(s["laterChanges"], "disallowed") << s;
    EXPECT_EQ(s["valid"], false) << s;
  }
}

}  // namespace
}  // namespace orvel::pdf
