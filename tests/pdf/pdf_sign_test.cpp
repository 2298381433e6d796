#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "app/app.h"
#include "crypto/certificates.h"
#include "logger/logger.h"
#include "pdf/sign.h"
#include "pdf/sign_position.h"
#include "pdf/writer/syntax.h"
#include "pdf/writer/writer.h"
#include "pdf/pdf_fixture.h"
#include "support/files.h"
#include "support/openssl_helpers.h"
#include "support/softhsm.h"
#include "support/temp_home.h"
#include "utils/base64.h"
#include "utils/pki.h"

namespace orvel::pdf {
namespace {

namespace fs = std::filesystem;
using test::kFixtures;
using test::Verdict;
using test::PdfSigning;
using test::ReadFile;

TEST_F(PdfSigning, SignsEveryKindOfDocumentIncrementally) {
  const struct {
    const char* name;
    const char* options;
  } kinds[] = {
      {"classic.pdf", "--object-streams=disable"},
      {"xref-stream.pdf", "--object-streams=generate"},
      {"linearized.pdf", "--linearize"},
      {"rc4-128.pdf", "--allow-weak-crypto --encrypt '' owner 128 --use-aes=n --"},
      {"aes-128.pdf", "--encrypt '' owner 128 --use-aes=y --"},
      {"aes-256.pdf", "--encrypt '' owner 256 --"},
  };
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.name);
    const fs::path source = Document(k.name, k.options);
    const std::string before = ReadFile(source);
    auto signedCopy = SignApiPDF(source, crypto::Pin(test::kUserPin), test::User("alice").serialText, {});
    ASSERT_TRUE(signedCopy) << signedCopy.error().message;
    EXPECT_EQ(signedCopy->path, SignedCopyPath(source.string()));
    EXPECT_EQ(ReadFile(source), before);  // the source is never changed
    const std::string after = ReadFile(signedCopy->path);
    EXPECT_EQ(after.substr(0, before.size()), before);  // an incremental update
    const Verdict v = Verify(signedCopy->path);
    ExpectValid(v);
    // Strings of the update read back through the document's encryption.
    EXPECT_NE(v.pdfsig.find("Signature Field Name: Signature 1"), std::string::npos) << v.pdfsig;
  }
}

TEST_F(PdfSigning, DamagedButReadableDocumentGetsACompleteCrossReference) {
  // No cross-reference section and no startxref at all: qpdf recovers the objects.
  const fs::path source = dir_ / "damaged.pdf";
  fs::copy_file(kFixtures / "one-page-no-xref.pdf", source);
  auto signedCopy = SignApiPDF(source, crypto::Pin(test::kUserPin), test::User("alice").serialText, {});
  ASSERT_TRUE(signedCopy) << signedCopy.error().message;
  const std::string pdf = ReadFile(signedCopy->path);
  EXPECT_EQ(pdf.find("/Prev"), std::string::npos);
  EXPECT_NE(pdf.find("xref\n0 1\n0000000000 65535 f\r\n"), std::string::npos);
  ExpectValid(Verify(signedCopy->path));  // qpdf --check finds nothing to recover
}

TEST_F(PdfSigning, SecondSignatureKeepsTheFirstValid) {
  const fs::path source = Document("contract.pdf", "--object-streams=generate");
  auto first = SignApiPDF(source, crypto::Pin(test::kUserPin), test::User("alice").serialText, {});
  ASSERT_TRUE(first) << first.error().message;
  const fs::path again = dir_ / "again.pdf";
  fs::copy_file(first->path, again);
  auto second = SignApiPDF(again, crypto::Pin(test::kUserPin), test::User("bob").serialText, {});
  ASSERT_TRUE(second) << second.error().message;
  const Verdict v = Verify(second->path);
  ExpectValid(v, 2);
  EXPECT_NE(v.pdfsig.find("Signature Field Name: Signature 1"), std::string::npos);
  EXPECT_NE(v.pdfsig.find("Signature Field Name: Signature 2"), std::string::npos);
  EXPECT_NE(v.pdfsig.find("Signer Certificate Common Name: Bob Testuser"), std::string::npos);
}

TEST_F(PdfSigning, WindowMakesACertificationSignatureWithTheDataItPromises) {
  const fs::path source = Document("report.pdf", "--object-streams=disable");
  ASSERT_TRUE(SignPDF(source, crypto::Pin(test::kUserPin), test::User("carol").serialText, {}));
  const fs::path signedPath = dir_ / "report.signed.pdf";
  const Verdict v = Verify(signedPath);
  ExpectValid(v);
  const std::string pdf = ReadFile(signedPath);
  for (const char* entry : {"/Type /Sig", "/Filter /Adobe.PPKLite", "/SubFilter /adbe.pkcs7.detached",
                            "/TransformMethod /DocMDP", "/P 2 /V /1.2 /DigestMethod /SHA256", "/Perms <</DocMDP ",
                            "/SigFlags 3", "/Rect [0 0 0 0]", "/F 132", "/FT /Sig", "/Prop_Build"}) {
    EXPECT_NE(pdf.find(entry), std::string::npos) << entry;
  }
  EXPECT_EQ(pdf.find("/Location"), std::string::npos);  // empty settings are left out
  EXPECT_EQ(pdf.find("/Reason"), std::string::npos);
  EXPECT_TRUE(std::regex_search(pdf, std::regex(R"(/M <443A\d{28}(2B|2D|5A))")));  // "D:" and the local zone
  // CMS: ESS signing-certificate-v2, the empty Adobe revocation entry, signing time; no time stamp.
  EXPECT_NE(v.cmsPrint.find("id-smime-aa-signingCertificateV2"), std::string::npos);
  EXPECT_NE(v.cmsPrint.find("1.2.840.113583.1.1.8"), std::string::npos);
  EXPECT_NE(v.cmsPrint.find("signingTime"), std::string::npos);
  EXPECT_EQ(v.cmsPrint.find("timeStampToken"), std::string::npos);
  // The signer's certificate and its issuers: carol, A and the root.
  EXPECT_NE(v.cmsPrint.find("CN=ORVEL Authority A"), std::string::npos);
}

// A certification may only be a document's first signature (ISO 32000-1 §12.8.2.2): the window
// signs a document that carries one already with an approval signature, and both stay valid.
TEST_F(PdfSigning, WindowCertifiesOnlyDocumentsWithoutSignatures) {
  const fs::path source = Document("signed-once.pdf", "--object-streams=disable");
  auto first = SignApiPDF(source, crypto::Pin(test::kUserPin), test::User("alice").serialText, {});
  ASSERT_TRUE(first) << first.error().message;
  const fs::path again = dir_ / "again.pdf";
  fs::copy_file(first->path, again);
  const auto second = SignPDF(again, crypto::Pin(test::kUserPin), test::User("carol").serialText, {});
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(*second, (dir_ / "again.signed.pdf").string());
  const std::string update = ReadFile(*second).substr(fs::file_size(again));
  EXPECT_EQ(update.find("/DocMDP"), std::string::npos);
  EXPECT_EQ(update.find("/Perms"), std::string::npos);
  EXPECT_NE(update.find("/TransformMethod /FieldMDP"), std::string::npos);
  ExpectValid(Verify(*second), 2);

  // A certified document signed again by the window: still one certification, both valid.
  const fs::path certified = Document("certified.pdf", "--object-streams=disable");
  ASSERT_TRUE(SignPDF(certified, crypto::Pin(test::kUserPin), test::User("carol").serialText, {}));
  const fs::path twice = dir_ / "twice.pdf";
  fs::copy_file(dir_ / "certified.signed.pdf", twice);
  const auto third = SignPDF(twice, crypto::Pin(test::kUserPin), test::User("carol").serialText, {});
  ASSERT_TRUE(third) << third.error().message;
  const std::string whole = ReadFile(*third);
  size_t certifications = 0;
  for (size_t at = 0; (at = whole.find("/TransformMethod /DocMDP", at)) != std::string::npos; ++at) ++certifications;
  EXPECT_EQ(certifications, 1u);
  ExpectValid(Verify(*third), 2);
}

TEST_F(PdfSigning, ServiceMakesAnApprovalSignature) {
  const fs::path source = Document("order.pdf", "--object-streams=disable");
  testing::internal::CaptureStdout();
  auto signedCopy = SignApiPDF(source, crypto::Pin(test::kUserPin), test::User("bob").serialText, {});
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(signedCopy) << signedCopy.error().message;
  EXPECT_NE(out.find("=== LEAF CERT ===\nSubject: CN=Bob Testuser,title=Engineer,"), std::string::npos) << out;
  EXPECT_NE(out.find("\nIssuer : CN=ORVEL Issuing Authority 5,"), std::string::npos) << out;
  const std::string pdf = ReadFile(signedCopy->path);
  for (const char* entry : {"/TransformMethod /FieldMDP", "/Action /All /V /1.2 /DigestMethod /SHA256",
                            "/Location <4D6F6E676F6C6961>", "/Reason <417070726F76656420646F63756D656E74>"}) {
    EXPECT_NE(pdf.find(entry), std::string::npos) << entry;
  }
  EXPECT_EQ(pdf.find("/Perms"), std::string::npos);
  ExpectValid(Verify(signedCopy->path));
}

// A document that opens, but whose catalog cannot be read once asked for: its cross-reference
// stream places the catalog in object 4, which claims to be an object stream and holds nothing.
std::string CatalogInAnEmptyObjectStream() {
  const char* objects[] = {
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>",
      "<< /Type /ObjStm /Length 0 >>\nstream\n\nendstream",
  };
  std::string pdf = "%PDF-1.7\n";
  // Entries of /W [1 4 2]: the type, the offset (or the object stream) and the generation.
  const auto entry = [](int type, size_t field) {
    std::string row(1, static_cast<char>(type));
    for (int shift = 24; shift >= 0; shift -= 8) row += static_cast<char>((field >> shift) & 0xff);
    return row + std::string(2, '\0');
  };
  std::string xref = std::string(1, '\0') + std::string(4, '\0') + "\xff\xff" + entry(2, 4);
  for (int i = 0; i < 3; ++i) {
    xref += entry(1, pdf.size());
    pdf += std::to_string(i + 2) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t start = pdf.size();
  xref += entry(1, start);
  pdf += "5 0 obj\n<< /Type /XRef /Size 6 /W [1 4 2] /Root 1 0 R /Length " + std::to_string(xref.size()) +
         " >>\nstream\n" + xref + "\nendstream\nendobj\nstartxref\n" + std::to_string(start) + "\n%%EOF\n";
  return pdf;
}

TEST_F(PdfSigning, FailuresChangeNothingAtTheTargetNorTheSource) {
  const fs::path good = Document("good.pdf", "--object-streams=disable");
  const std::string alice = test::User("alice").serialText;
  const auto fails = [&](const fs::path& source, const std::string& pin, const std::string& serial) {
    auto r = SignApiPDF(source, crypto::Pin(pin), serial, {});
    EXPECT_FALSE(r);
    return r ? std::string() : r.error().message;
  };
  EXPECT_EQ(fails(good, test::kUserPin, "not base64!"), "illegal base64 data at input byte 3");
  EXPECT_EQ(fails(good, test::kUserPin, "AAAA"), "Тоон гэрчилгээ олдсонгүй.");
  EXPECT_EQ(fails(good, "000000", alice),
            "failed to replace signature: failed to create signature: add signer chain: Пин код буруу байна.");
  EXPECT_FALSE(fs::exists(dir_ / "good.signed.pdf"));

  // A good signed copy survives a later try with a wrong PIN.
  ASSERT_TRUE(SignApiPDF(good, crypto::Pin(test::kUserPin), alice, {}));
  const std::string signedBytes = ReadFile(dir_ / "good.signed.pdf");
  EXPECT_FALSE(fails(good, "000000", alice).empty());
  EXPECT_EQ(ReadFile(dir_ / "good.signed.pdf"), signedBytes);

  // The service's document is a temporary file: messages call it "document", not by its path.
  std::ofstream(dir_ / "notes.pdf") << "these are notes, not a PDF\n";
  EXPECT_EQ(fails(dir_ / "notes.pdf", test::kUserPin, alice),
            "document: unable to find trailer dictionary while recovering damaged file");
  EXPECT_FALSE(fs::exists(dir_ / "notes.signed.pdf"));
  const auto byWindow = SignPDF(dir_ / "notes.pdf", crypto::Pin(test::kUserPin), alice, {});
  ASSERT_FALSE(byWindow);
  EXPECT_EQ(byWindow.error().message,
            (dir_ / "notes.pdf").string() + ": unable to find trailer dictionary while recovering damaged file");

  // Read only when the signature is written: the window counts the signatures already there, the
  // service looks for the form to add its field to. Both refuse with the reader's reason.
  std::ofstream(dir_ / "no-catalog.pdf", std::ios::binary) << CatalogInAnEmptyObjectStream();
  EXPECT_EQ(fails(dir_ / "no-catalog.pdf", test::kUserPin, alice), "document: unable to find /Root dictionary");
  const auto uncounted = SignPDF(dir_ / "no-catalog.pdf", crypto::Pin(test::kUserPin), alice, {});
  ASSERT_FALSE(uncounted);
  EXPECT_EQ(uncounted.error().message, (dir_ / "no-catalog.pdf").string() + ": unable to find /Root dictionary");
  EXPECT_FALSE(fs::exists(dir_ / "no-catalog.signed.pdf"));

  const fs::path locked = Document("locked.pdf", "--encrypt user owner 256 --");
  const std::string lockedBytes = ReadFile(locked);
  EXPECT_NE(fails(locked, test::kUserPin, alice).find("password"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_ / "locked.signed.pdf"));
  EXPECT_EQ(ReadFile(locked), lockedBytes);

  // A name that does not end in ".pdf" gives the copy no name of its own.
  fs::copy_file(good, dir_ / "contract.pdf.txt");
  const std::string text = ReadFile(dir_ / "contract.pdf.txt");
  EXPECT_NE(fails(dir_ / "contract.pdf.txt", test::kUserPin, alice).find("\".pdf\""), std::string::npos);
  EXPECT_EQ(ReadFile(dir_ / "contract.pdf.txt"), text);
  EXPECT_FALSE(fs::exists(dir_ / "contract.pdf.signed.pdf"));
  // Nothing left behind beside the targets.
  for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
  }
}

TEST_F(PdfSigning, SourcesThatAreNotPlainFilesAndTargetsThatPointElsewhere) {
  const fs::path good = Document("good.pdf", "--object-streams=disable");
  const std::string goodBytes = ReadFile(good);
  const std::string alice = test::User("alice").serialText;
  ::mkfifo((dir_ / "z.pdf").c_str(), 0600);
  fs::create_directories(dir_ / "folder.pdf");
  fs::create_symlink("/dev/zero", dir_ / "zero.pdf");
  fs::copy_file(good, dir_ / "s.pdf");
  fs::create_symlink(dir_ / "s.pdf", dir_ / "s.signed.pdf");
  std::ofstream(dir_ / "precious.txt") << "keep me\n";
  fs::copy_file(good, dir_ / "v.pdf");
  fs::create_symlink(dir_ / "precious.txt", dir_ / "v.signed.pdf");

  const struct {
    const char* source;
    const char* error;  // a part of it; none: signed
  } cases[] = {
      {"z.pdf", "not a regular file"},      // a FIFO nobody writes into
      {"folder.pdf", "not a regular file"},
      {"zero.pdf", "not a regular file"},   // a device, through a link
      {"s.pdf", "эх файлыг заасан"},        // the signed copy's name is a link to the source
      {"v.pdf", nullptr},                   // a link to another file: replaced, the file kept
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    auto r = SignApiPDF(dir_ / c.source, crypto::Pin(test::kUserPin), alice, {});
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().message;
    } else {
      ASSERT_TRUE(r) << r.error().message;
    }
  }
  EXPECT_EQ(ReadFile(dir_ / "s.pdf"), goodBytes);
  EXPECT_EQ(ReadFile(dir_ / "precious.txt"), "keep me\n");
  EXPECT_FALSE(fs::is_symlink(dir_ / "v.signed.pdf"));
  ExpectValid(Verify(dir_ / "v.signed.pdf"));

  // The token was never held by a source that blocks: the next signing goes through at once.
  ASSERT_TRUE(SignApiPDF(good, crypto::Pin(test::kUserPin), alice, {}));
}

TEST_F(PdfSigning, OddDocumentsAreSignedCorrectlyOrRefusedClearly) {
  const fs::path classic = Document("classic.pdf", "--object-streams=disable");
  const std::string bytes = ReadFile(classic);
  const std::string alice = test::User("alice").serialText;

  // Bytes before the header: readers count offsets from "%PDF-", and so must the update.
  std::ofstream(dir_ / "junk.pdf", std::ios::binary) << std::string(300, '#') << "\n" << bytes;
  auto junk = SignApiPDF(dir_ / "junk.pdf", crypto::Pin(test::kUserPin), alice, {});
  ASSERT_TRUE(junk) << junk.error().message;
  ExpectValid(Verify(junk->path));

  // A trailer whose /Size is the largest integer: the new objects' numbers would overflow.
  std::string huge = bytes;
  const auto size = huge.rfind("/Size ");
  ASSERT_NE(size, std::string::npos);
  const auto end = huge.find_first_not_of("0123456789", size + 6);
  huge.replace(size + 6, end - (size + 6), "2147483647");
  std::ofstream(dir_ / "huge.pdf", std::ios::binary) << huge;
  auto refused = SignApiPDF(dir_ / "huge.pdf", crypto::Pin(test::kUserPin), alice, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "pdf: the document's /Size is out of range");
  EXPECT_FALSE(fs::exists(dir_ / "huge.signed.pdf"));
}

TEST(PdfDate, CarriesTheLocalZoneOffset) {
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  const struct {
    const char* zone;
    const char* date;
  } cases[] = {
      {"UTC", "D:20261215093000Z"},
      {"Asia/Ulaanbaatar", "D:20261215173000+08'00'"},
      {"America/St_Johns", "D:20261215060000-03'30'"},
      {"Asia/Kathmandu", "D:20261215151500+05'45'"},
  };
  for (const auto& c : cases) {
    ::setenv("TZ", c.zone, 1);
    ::tzset();
    EXPECT_EQ(PdfDate(1797327000), c.date) << c.zone;  // 2026-12-15 09:30:00 UTC
  }
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST_F(PdfSigning, SignPdfFileAnswersInTheEnvelope) {
  const fs::path source = Document("form.pdf", "--object-streams=disable");
  app::App app;
  // The success text, then the signed copy's absolute path on a line of its own, also when the
  // path given was relative to the working directory.
  const std::string answer =
      R"({"status":"success","error":"","result":"Амжилттай зурагдлаа.\n)" + (dir_ / "form.signed.pdf").string() + R"("})";
  EXPECT_EQ(app.SignPdfFile(source, test::kUserPin, test::User("alice").serialText), answer);
  ExpectValid(Verify(dir_ / "form.signed.pdf"));
  const fs::path workingDir = fs::current_path();
  fs::current_path(dir_);
  const std::string fromRelative = app.SignPdfFile("form.pdf", test::kUserPin, test::User("alice").serialText);
  fs::current_path(workingDir);
  EXPECT_EQ(fromRelative, answer);
  EXPECT_EQ(app.SignPdfFile((dir_ / "form.pdf.txt").string(), test::kUserPin, test::User("alice").serialText),
            R"({"status":"error","error":"PDF файл сонгоно уу.","result":null})");
  EXPECT_EQ(
      app.SignPdfFile(source, "000000", test::User("alice").serialText),
      R"({"status":"error","error":"failed to replace signature: failed to create signature: add signer chain: Пин код буруу байна.","result":null})");
}

// The signer owns the token prepared for the signing: signatures while it holds it log in and
// out on the module already loaded; once given back (before a time stamp), another signature
// takes the token again, and refuses one that was swapped meanwhile.
TEST_F(PdfSigning, SignerHoldsTheTokenUntilGivenBack) {
  auto token = crypto::PreparedToken::Prepare();
  ASSERT_TRUE(token) << token.error().message;
  const auto& certs = token->certificates();
  const auto alice = std::find_if(certs.begin(), certs.end(), [](const crypto::X509& c) { return c.Label == "alice"; });
  HsmSigner signer(std::move(*token), *alice, crypto::Pin(test::kUserPin));
  SetScenario("a token\n");  // a fresh journal

  auto first = signer.Sign(AsBytes("signed attributes"));
  auto second = signer.Sign(AsBytes("signed attributes"));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  EXPECT_TRUE(test::VerifiesSignature("alice", AsBytes("signed attributes"), *first));
  auto journal = Journal();
  EXPECT_EQ(std::count(journal.begin(), journal.end(), "a C_Login 0x0"), 2);
  EXPECT_EQ(std::count(journal.begin(), journal.end(), "a C_Logout 0x0"), 2);
  EXPECT_EQ(std::count(journal.begin(), journal.end(), "a C_Finalize 0x0"), 0);
  EXPECT_EQ(std::count(journal.begin(), journal.end(), "load a"), 0);

  signer.GiveBack();
  journal = Journal();
  EXPECT_EQ(journal.back(), "a C_Finalize 0x0");
  auto again = signer.Sign(AsBytes("signed attributes"));
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*again, *first);
  journal = Journal();
  EXPECT_EQ(std::count(journal.begin(), journal.end(), "load a"), 1);

  signer.GiveBack();
  SetScenario("a token\na serial 0000SWAPPED\n");
  EXPECT_EQ(signer.Sign(AsBytes("signed attributes")).error().message, crypto::kTokenChanged);
}

// With a signer whose first signature overflows the reserved /Contents, the writer makes
// room and signs again; the copy holds only the second, valid signature.
TEST_F(PdfSigning, SignatureThatDoesNotFitIsMadeAgainWithMoreRoom) {
  const fs::path source = Document("retry.pdf", "--object-streams=disable");
  const fs::path copy = dir_ / "retry.signed.pdf";
  const int in = ::open(source.c_str(), O_RDONLY);
  const int out = ::open(copy.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  QPDF reader;
  reader.processFile(source.c_str());
  auto chains = pki::VerifyChain(test::User("alice").certificateDer);
  SignerCertificates certificates{chains->front()[0].get(), {}};
  for (size_t i = 1; i < chains->front().size(); ++i) certificates.issuers.push_back(chains->front()[i].get());
  SignatureSettings settings;
  settings.signerName = "Alice Testuser";
  settings.signingTime = std::time(nullptr);

  int calls = 0;
  const auto sign = [&](ByteView attributes) -> Result<Bytes> {
    if (++calls == 1) return Bytes(20000, 0x42);
    return test::SignSha256("alice", attributes);
  };
  ASSERT_TRUE(WriteSignedCopy(in, fs::file_size(source), reader, out, settings, certificates, {}, sign));
  ::close(in);
  ::close(out);
  EXPECT_EQ(calls, 2);
  ExpectValid(Verify(copy));
}

// Only the file name's own ending changes: folders named like documents stay where they are.
TEST(SignedCopyPath, ReplacesTheFileNamesEndingOnly) {
  const struct {
    const char* source;
    const char* copy;  // or nullptr: refused
  } cases[] = {
      {"/Users/a/contract.pdf", "/Users/a/contract.signed.pdf"},
      {"/Users/a/old.pdf.files/contract.pdf", "/Users/a/old.pdf.files/contract.signed.pdf"},
      {"/Users/a/in.pdf/y.pdf", "/Users/a/in.pdf/y.signed.pdf"},
      {"/Users/a/SCAN.PDF", "/Users/a/SCAN.signed.pdf"},
      {"x.pdfpdf.Pdf", "x.pdfpdf.signed.pdf"},
      {"relative.pdf", "relative.signed.pdf"},
      {"/Users/a/contract.pdf.txt", nullptr},
      {"/Users/a/pdf", nullptr},
      {"/Users/a.pdf/", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    const auto copy = SignedCopyPath(c.source);
    if (c.copy == nullptr) {
      ASSERT_FALSE(copy) << c.source;
      EXPECT_NE(copy.error().message.find("\".pdf\""), std::string::npos);
    } else {
      EXPECT_EQ(copy.value_or("refused"), c.copy) << c.source;
    }
  }
}

TEST(ExtractSignerInfo, TakesTheFiveDetailsFromTheSubject) {
  const auto make = [](const std::vector<std::pair<int, std::pair<int, std::string>>>& attrs) {
    CertPtr cert(X509_new());
    X509_NAME* name = X509_get_subject_name(cert.get());
    for (const auto& [nid, value] : attrs) {
      X509_NAME_add_entry_by_NID(name, nid, value.first, reinterpret_cast<const unsigned char*>(value.second.data()),
                                 static_cast<int>(value.second.size()), -1, 0);
    }
    return cert;
  };
  const int utf8 = MBSTRING_UTF8;
  {
    auto cert = make({{NID_surname, {utf8, "Бат"}},
                      {NID_givenName, {utf8, "Болд"}},
                      {NID_organizationName, {utf8, "A"}},
                      {NID_organizationName, {utf8, "B"}},
                      {NID_organizationalUnitName, {utf8, "IT"}},
                      {NID_title, {utf8, "Инженер"}}});
    const SignerInfo info = ExtractSignerInfo(cert.get());
    EXPECT_EQ(info.SN, "Бат");
    EXPECT_EQ(info.G, "Болд");
    EXPECT_EQ(info.O, "B");  // a later attribute replaces an earlier one
    EXPECT_EQ(info.OU, "IT");
    EXPECT_EQ(info.T, "Инженер");
  }
  {
    // The only organisation value is no character string; no names, no title.
    auto cert = make({{NID_commonName, {utf8, "Only CN"}}, {NID_organizationName, {V_ASN1_OCTET_STRING, "x"}}});
    const SignerInfo info = ExtractSignerInfo(cert.get());
    EXPECT_EQ(info.O, "");
    EXPECT_EQ(info.SN, "");
    EXPECT_EQ(info.G, "");
    EXPECT_EQ(info.T, "");
  }
  {
    // A later organisation that is no character string: the first value stands in.
    auto cert = make({{NID_organizationName, {utf8, "First"}}, {NID_organizationName, {V_ASN1_OCTET_STRING, "x"}}});
    EXPECT_EQ(ExtractSignerInfo(cert.get()).O, "First");
  }
}

}  // namespace
}  // namespace orvel::pdf
