// This program's own PDF signatures, made on the test token through the signing use case, at each
// level, checked by `orvel-client -verify`: the window's certification, the service's approval
// after it, with and without a time stamp, and with the validation data and the document time
// stamp added by hand until the writer adds them itself.
#include <gtest/gtest.h>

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
  json Checked(const fs::path& file, int status) {
    const test::CheckerRun run = test::RunChecker(file, home_.path());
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

TEST_F(OwnSignatures, PlainAndTimeStampedSignaturesAreBBAndBT) {
  auto plain = SignApiPDF(Base("plain.pdf"), pin_, alice_, {});
  ASSERT_TRUE(plain) << plain.error().message;
  const json b = Checked(plain->path, 0);
  ASSERT_EQ(b.size(), 1u);
  ExpectHolds(b[0], "B-B");
  EXPECT_TRUE(b[0]["timestamp"].is_null());

  test::TsaServer tsa(home_.path() / "tsa");
  auto stamped = SignApiPDF(Base("stamped.pdf"), pin_, alice_, {pki::Clock::now(), tsa.Url("/tsa")});
  ASSERT_TRUE(stamped) << stamped.error().message;
  const json t = Checked(stamped->path, 0);
  ASSERT_EQ(t.size(), 1u);
  ExpectHolds(t[0], "B-T");
  EXPECT_EQ(t[0]["timestamp"]["authority"], "ORVEL Test Time-Stamping Authority");
  EXPECT_EQ(t[0]["timestamp"]["valid"], true);

  // The validation data and a document time stamp over it, as the writer will add them.
  const std::vector<Bytes> chain = {test::User("alice").certificateDer,
                                    test::CertificateDer(test::PkiDir() / "ca/ia1.cert.pem"),
                                    test::CertificateDer(test::PkiDir() / "ca/a.cert.pem")};
  std::vector<Bytes> crls;
  for (const char* authority : {"ia1", "a", "root"}) {
    crls.push_back(ToBytes(test::ReadFile(test::PkiDir() / "crls" / (std::string(authority) + "-fresh.der"))));
  }
  const std::string lt = test::AddStore(test::ReadFile(stamped->path), chain, crls);
  test::WriteFile(dir_ / "lt.pdf", lt);
  ExpectHolds(Checked(dir_ / "lt.pdf", 0)[0], "B-LT", false);
  test::WriteFile(dir_ / "lta.pdf",
                  test::Sign(lt, {.name = "Archive", .type = "/DocTimeStamp", .subFilter = "/ETSI.RFC3161"},
                             test::DocumentTimeStamp(tsa.Url("/tsa"))));
  ExpectHolds(Checked(dir_ / "lta.pdf", 0)[0], "B-LTA", false);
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
