#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "pdf/sign_position.h"
#include "service/service_fixture.h"
#include "support/servers.h"
#include "support/software_signing.h"

namespace orvel::ws {
namespace {

class PdfService : public Service {
 protected:
  void SetUp() override {
    Service::SetUp();
    // Debian's python3 has PyMuPDF; one found earlier on PATH may not.
    path_ = std::getenv("PATH");
    ::setenv("PATH", ("/usr/bin:" + path_).c_str(), 1);
    const std::filesystem::path work = home_.path() / "work";
    std::filesystem::create_directories(work);
    const auto made = test::RunCommand("qpdf " + std::string(ORVEL_SOURCE_DIR) +
                                       "/tests/fixtures/one-page-no-xref.pdf --object-streams=disable " +
                                       (work / "document.pdf").string());
    ASSERT_TRUE(made.status == 0 || made.status == 3) << made.text;
    document_ = test::ReadFile(work / "document.pdf");
    std::filesystem::remove_all(work);
  }
  void TearDown() override {
    ::setenv("PATH", path_.c_str(), 1);
    Service::TearDown();
  }

  json PdfRequest(const std::string& type, json extra = json::object()) {
    extra["type"] = type;
    extra["pdf"] = Base64Encode(document_);
    return extra;
  }

  std::string path_;
  std::string document_;
};

// A PNG of any size, one bit of grey a pixel, all black: small however large it claims to be.
std::string BlankPngBase64(int width, int height) {
  const auto made = test::RunCommand(
      "/usr/bin/python3 -c \"import zlib,struct,base64,sys;w,h=" + std::to_string(width) + "," +
      std::to_string(height) +
      ";c=lambda t,d:struct.pack('>I',len(d))+t+d+struct.pack('>I',zlib.crc32(t+d));"
      "sys.stdout.write(base64.b64encode(b'\\x89PNG\\r\\n\\x1a\\n'+c(b'IHDR',struct.pack('>IIBBBBB',w,h,1,0,0,0,0))"
      "+c(b'IDAT',zlib.compress(bytes(1+(w+7)//8)*h))+c(b'IEND',b'')).decode())\"");
  EXPECT_EQ(made.status, 0) << made.text;
  return made.text;
}

TEST_F(PdfService, SignsPlainAndPositionedDocumentsAndLeavesNothingBehind) {
  const auto picture = test::RunCommand(
      "/usr/bin/python3 -c \"import zlib,struct,base64,sys;"
      "c=lambda t,d:struct.pack('>I',len(d))+t+d+struct.pack('>I',zlib.crc32(t+d));"
      "sys.stdout.write(base64.b64encode(b'\\x89PNG\\r\\n\\x1a\\n'+c(b'IHDR',struct.pack('>IIBBBBB',2,2,8,2,0,0,0))"
      "+c(b'IDAT',zlib.compress(b'\\0'+b'\\xff\\0\\0'*2+b'\\0'+b'\\0\\0\\xff'*2))+c(b'IEND',b'')).decode())\"");
  ASSERT_EQ(picture.status, 0);
  const struct {
    const char* what;
    std::string type;
    json extra;
  } cases[] = {
      {"plain", std::string(kSignPdf), json::object()},
      {"positioned", std::string(kSignPositionPdf), {{"page", 1}, {"x", 50}, {"y", 60}, {"width", 100}, {"height", 40}}},
      {"positioned with a picture", std::string(kSignPositionPdf),
       {{"page", 1}, {"x", 50}, {"y", 60}, {"width", 100}, {"height", 40}, {"coverImage", true}, {"image", picture.text}}},
      {"a broken picture that is not asked for", std::string(kSignPositionPdf),
       {{"page", 1}, {"width", 100}, {"height", 40}, {"coverImage", false}, {"image", "not base64!"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(kDebugCopy);
    window_.QueuePinAnswer(PinAnswerFor("bob"));
    const std::string text = test::Exchange(port_, PdfRequest(c.type, c.extra).dump()).text;
    const json reply = json::parse(text);
    ASSERT_EQ(reply["status"], "success") << text.substr(0, 300);
    const bool positioned = c.type == kSignPositionPdf;
    EXPECT_TRUE(text.starts_with(R"({"status":"success","certificate":")"));
    EXPECT_NE(text.find(positioned ? R"(","signer":{"SN":"Testuser","G":"Bob","O":"ORVEL Test Trust","OU":"Signing","T":"Engineer"},"pdf":")"
                                   : R"(","pdf":")"),
              std::string::npos)
        << text.substr(0, 300);
    EXPECT_EQ(*Base64Decode(reply["certificate"].get<std::string>()), test::User("bob").certificateDer);
    const Bytes signedDocument = *Base64Decode(reply["pdf"].get<std::string>());
    const std::string signedText = ToString(signedDocument);
    EXPECT_NE(signedText.find("/ByteRange"), std::string::npos);
    EXPECT_TRUE(signedText.starts_with(document_));  // an incremental update of what was sent, stamped or not
    if (positioned) {
      EXPECT_EQ(ToBytes(test::ReadFile(kDebugCopy)), signedDocument);
    } else {
      EXPECT_FALSE(std::filesystem::exists(kDebugCopy));
    }
    // The prompt said who asks and what will be signed.
    const auto values = window_.LastValues();
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[0], "");
    json shown = json::parse(values[1]);
    const json token = shown["token"];
    shown.erase("token");
    EXPECT_EQ(shown, (json{{"origin", test::kAllowedOrigin},
                           {"kind", positioned ? "positioned-pdf" : "pdf"},
                           {"size", document_.size()},
                           {"pages", 1}}));
    EXPECT_EQ(token["pinStatus"], "ok");
    EXPECT_EQ(token["pinPad"], false);
    EXPECT_EQ(token["certificates"].size(), test::UserNames().size());
    EXPECT_TRUE(DocumentsIn(home_.path()).empty());
  }
}

TEST_F(PdfService, APositionedRequestNeedsNoPython) {
  if (pdf::kStampEngine != pdf::StampEngine::Native) GTEST_SKIP() << "this build stamps with the script";
  const std::filesystem::path nothing = home_.path() / "empty-path";
  std::filesystem::create_directories(nothing);
  ::setenv("PATH", nothing.c_str(), 1);
  window_.QueuePinAnswer(PinAnswerFor("bob"));
  const std::string text =
      test::Exchange(port_, PdfRequest(std::string(kSignPositionPdf),
                                       {{"page", 1}, {"x", 50}, {"y", 60}, {"width", 100}, {"height", 40}})
                                .dump())
          .text;
  ::setenv("PATH", ("/usr/bin:" + path_).c_str(), 1);
  const json reply = json::parse(text);
  ASSERT_EQ(reply["status"], "success") << text.substr(0, 300);
  const std::string signedText = ToString(*Base64Decode(reply["pdf"].get<std::string>()));
  EXPECT_TRUE(signedText.starts_with(document_));
  EXPECT_NE(signedText.find("/Subtype /Image"), std::string::npos);
  EXPECT_TRUE(DocumentsIn(home_.path()).empty());
}

// The prompt's reading of the token and the signing are one token operation: the module file is
// loaded once per request, and after the answer the token only logs in and signs.
TEST_F(PdfService, ARequestTakesTheTokenOnce) {
  {
    test::ResetSoftHsm();
    test::DirectToken token;
    token.DestroyAll(CKO_PRIVATE_KEY);
    token.AddKey("bob", Bytes{2}, test::User("bob").keyPem, true);
  }
  const std::pair<std::string, json> requests[] = {
      {std::string(kSignPdf), json::object()},
      {std::string(kSignPositionPdf), {{"page", 1}, {"x", 50}, {"y", 60}, {"width", 100}, {"height", 40}}},
  };
  size_t prompts = 0;
  for (const auto& [type, extra] : requests) {
    SCOPED_TRACE(type);
    SetScenario("a token\n");
    const auto [calls, reply] = CallsAfterTheAnswer(PdfRequest(type, extra).dump(), ++prompts, PinAnswerFor("bob"));
    ASSERT_EQ(reply["status"], "success") << reply.dump().substr(0, 300);
    EXPECT_EQ(calls, (std::vector<std::string>{"C_GetTokenInfo", "C_Login", "C_SignInit", "C_Sign", "C_Logout",
                                               "C_CloseSession", "C_Finalize"}));
    const auto journal = Journal();
    EXPECT_EQ(std::count(journal.begin(), journal.end(), "load a"), 1);
  }
}

TEST_F(PdfService, FailuresAreRepliedAndLeaveNothingBehind) {
  const std::string positioned(kSignPositionPdf);
  const json place{{"page", 1}, {"x", 10}, {"y", 10}, {"width", 100}, {"height", 40}};
  const auto at = [&](json changes) {
    json r = place;
    r.update(changes);
    return PdfRequest(positioned, r);
  };
  // The document with its one page 6000 points wide: wide enough for a stamp over the pixel limit.
  const std::string wide = [&] {
    std::string sketch = test::ReadFile(std::string(ORVEL_SOURCE_DIR) + "/tests/fixtures/one-page-no-xref.pdf");
    const std::string media = "/MediaBox [0 0 595 842]";
    sketch.replace(sketch.find(media), media.size(), "/MediaBox [0 0 6000 842]");
    const std::filesystem::path in = home_.path() / "in.pdf", out = home_.path() / "out.pdf";
    test::WriteFile(in, sketch);
    test::RunCommand("qpdf " + in.string() + " " + out.string());
    const std::string bytes = test::ReadFile(out);
    std::filesystem::remove(in);
    std::filesystem::remove(out);
    return bytes;
  }();
  json wideRequest = at({{"width", 5000}});
  wideRequest["pdf"] = Base64Encode(wide);
  // The document certified with no changes allowed (DocMDP permission 1).
  const std::string locked = [&] {
    const std::filesystem::path in = home_.path() / "in.pdf", out = home_.path() / "out.pdf";
    test::WriteFile(in, document_);
    pdf::SignatureSettings settings;
    settings.kind = pdf::SignatureKind::Certification;
    settings.permission = 1;
    EXPECT_TRUE(test::SignInSoftware(in, out, settings));
    const std::string bytes = test::ReadFile(out);
    std::filesystem::remove(in);
    std::filesystem::remove(out);
    return bytes;
  }();
  json lockedRequest = at(json::object());
  lockedRequest["pdf"] = Base64Encode(locked);
  const std::string noChanges =
      "pdf: the document is certified with no changes allowed (DocMDP permission 1): it cannot be signed";
  const std::string withPassword = [&] {
    const std::filesystem::path in = home_.path() / "in.pdf", out = home_.path() / "out.pdf";
    test::WriteFile(in, document_);
    test::RunCommand("qpdf --encrypt user owner 256 -- " + in.string() + " " + out.string());
    const std::string bytes = test::ReadFile(out);
    std::filesystem::remove(in);
    std::filesystem::remove(out);
    return bytes;
  }();
  const struct {
    const char* what;
    json request;
    const char* answer;  // the window's, when the prompt is raised; none: refused before it
    std::string message;
    const char* user = "alice";  // whose certificate the window chooses
  } cases[] = {
      {"a document that is not Base64", {{"type", kSignPdf}, {"pdf", "JVBER!i0x"}}, nullptr,
       "illegal base64 data at input byte 5"},
      {"a picture that is not Base64", at({{"coverImage", true}, {"image", "x!"}}), nullptr,
       "image decode error: illegal base64 data at input byte 1"},
      {"a GIF", at({{"coverImage", true}, {"image", Base64Encode(std::string("GIF89a..."))}}),
       nullptr, "image decode error: only PNG and JPEG pictures are read, and this one is neither"},
      {"a damaged PNG", at({{"coverImage", true}, {"image", BlankPngBase64(2, 2).substr(0, 40)}}), nullptr,
       "image decode error: the PNG picture is damaged or truncated"},
      {"a PNG of 10000×10000 pixels", at({{"coverImage", true}, {"image", BlankPngBase64(10000, 10000)}}), nullptr,
       "image decode error: the picture is 10000×10000 pixels, over the limit of 8192 pixels a side and 16 "
       "megapixels in all"},
      {"a PNG 8193 pixels wide", at({{"coverImage", true}, {"image", BlankPngBase64(8193, 10)}}), nullptr,
       "image decode error: the picture is 8193×10 pixels, over the limit of 8192 pixels a side and 16 megapixels "
       "in all"},
      {"not a PDF", {{"type", kSignPdf}, {"pdf", Base64Encode(std::string("just text"))}}, nullptr,
       "document: unable to find trailer dictionary while recovering damaged file"},
      {"an empty document", {{"type", kSignPdf}, {"pdf", ""}}, nullptr, "document: "},
      {"a document without pages",
       {{"type", kSignPdf},
        {"pdf", Base64Encode(std::string("%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n"
                                         "2 0 obj<</Type/Pages/Kids[]/Count 0>>endobj\n"
                                         "trailer<</Root 1 0 R/Size 3>>\n%%EOF\n"))}},
       nullptr, "pdf: the document has no first page"},
      {"a document with a user password", {{"type", kSignPdf}, {"pdf", Base64Encode(withPassword)}}, nullptr,
       "document: invalid password"},
      {"a document certified for no changes", {{"type", kSignPdf}, {"pdf", Base64Encode(locked)}}, nullptr, noChanges},
      {"a document certified for no changes, with a stamp", lockedRequest, nullptr, noChanges},
      {"page 0", at({{"page", 0}}), nullptr, "page out of range: 0 (the document has 1 pages)"},
      {"page 2 of 1", at({{"page", 2}}), nullptr, "page out of range: 2 (the document has 1 pages)"},
      {"page 2^32, which wraps to 0", at({{"page", 4294967296.0}}), nullptr,
       "page out of range: 0 (the document has 1 pages)"},
      {"no width", at({{"width", 0}}), nullptr, "stamp size out of range: width and height must be at least 1 point"},
      {"a negative height", at({{"height", -5}}), nullptr,
       "stamp size out of range: width and height must be at least 1 point"},
      {"a width of 1e-300", at({{"width", 1e-300}}), nullptr,
       "stamp size out of range: width and height must be at least 1 point"},
      {"a stamp beyond the page's top right", at({{"x", 5000}, {"y", 5000}}), nullptr,
       "stamp off the page: page 1 is shown 595 × 842 points, and the stamp must lie within it (x and y from 0, "
       "x + width up to 595, y + height up to 842)"},
      {"a stamp below and left of the page", at({{"x", -200}, {"y", -100}}), nullptr,
       "stamp off the page: page 1 is shown 595 × 842 points"},
      {"x of 1e300", at({{"x", 1e300}}), nullptr, "stamp off the page: page 1 is shown 595 × 842 points"},
      {"a stamp reaching past the page's right edge", at({{"x", 500}}), nullptr,
       "stamp off the page: page 1 is shown 595 × 842 points"},
      {"a stamp too large to draw", wideRequest, nullptr, "stamp too large: 10000×80 pixels"},
      {"a wrong PIN", PdfRequest(std::string(kSignPdf)), "000000",
       "failed to replace signature: failed to create signature: add signer chain: Пин код буруу байна."},
      {"a revoked signer", PdfRequest(std::string(kSignPdf)), test::kUserPin, "таны гэрчилгээ хүчингүй болсон байна",
       "revoked"},
      {"a revoked signer with a stamp", at(json::object()), test::kUserPin, "таны гэрчилгээ хүчингүй болсон байна", "revoked"},
      {"a signer of an authority that is not trusted", PdfRequest(std::string(kSignPdf)), test::kUserPin,
       "гэрчилгээжүүлэх байгууллага олдсонгүй", "dave"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t prompts = window_.Emitted().size();
    if (c.answer) window_.QueuePinAnswer(PinAnswerFor(c.user, c.answer));
    const json reply = Ask(c.request.dump());
    EXPECT_EQ(reply["status"], "error");
    const std::string message = reply["message"];
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
    EXPECT_EQ(message.find(home_.path().string()), std::string::npos) << message;  // no local path
    EXPECT_EQ(window_.Emitted().size(), prompts + (c.answer ? 1 : 0));  // refused before the prompt
    EXPECT_TRUE(DocumentsIn(home_.path()).empty());
  }

  const std::string home = home_.path();
  ::unsetenv("HOME");
  const json noHome = Ask(PdfRequest(std::string(kSignPdf)).dump());
  ::setenv("HOME", home.c_str(), 1);
  EXPECT_EQ(noHome["message"], "файл хадгалах алдаа (home dir): $HOME is not defined");
  // A home the document cannot be written to: the reply names no path.
  ::setenv("HOME", (home + "/missing").c_str(), 1);
  const json unwritable = Ask(PdfRequest(std::string(kSignPdf)).dump());
  ::setenv("HOME", home.c_str(), 1);
  EXPECT_EQ(unwritable["message"], "файл бичих алдаа: No such file or directory");
}

TEST_F(PdfService, AServiceGivenATimeStampAuthorityHasItStampTheSignatures) {
  test::TsaServer tsa(home_.path() / "tsa");
  options_.tsa = tsa.Url("/tsa");
  Start(api_);
  window_.QueuePinAnswer(PinAnswerFor("alice"));
  const json reply = Ask(PdfRequest(std::string(kSignPdf)).dump());
  ASSERT_EQ(reply["status"], "success") << reply.dump().substr(0, 300);
  // id-aa-signatureTimeStampToken in the CMS of /Contents (the PDF tests verify the token).
  EXPECT_NE(ToString(*Base64Decode(reply["pdf"].get<std::string>())).find("060B2A864886F70D010910020E"),
            std::string::npos);

  options_.tsa = tsa.Url("/garbage");
  Start(api_);
  window_.QueuePinAnswer(PinAnswerFor("alice"));
  const json refused = Ask(PdfRequest(std::string(kSignPdf)).dump());
  EXPECT_EQ(refused["message"], "цагийн тэмдэг авах алдаа: the answer is not a time-stamp reply");
  EXPECT_TRUE(DocumentsIn(home_.path()).empty());
}

// An authority that does not answer keeps no other request from the token: while a PDF request
// waits for it, a text request is signed and answered, and the authority's exchange has not
// ended by then.
TEST_F(PdfService, ASilentAuthorityKeepsNoOtherRequestWaiting) {
  test::TsaServer tsa(home_.path() / "tsa");
  options_.tsa = tsa.Url("/silent");
  options_.tsaTimeout = std::chrono::seconds(60);
  Start(api_);
  window_.QueuePinAnswer(PinAnswerFor("alice"));
  window_.QueuePinAnswer(PinAnswerFor("bob"));
  test::PendingRequest pdf(port_, PdfRequest(std::string(kSignPdf)).dump());
  window_.WaitForEmitted(1);
  const json text = Ask(SignRequest(kOne, "while the authority is silent"));
  EXPECT_EQ(text["status"], "success") << text;
  EXPECT_TRUE(tsa.SilentHeld());
  tsa.Release();
  const json stamped = json::parse(pdf.Reply());
  EXPECT_TRUE(stamped["message"].get<std::string>().starts_with("цагийн тэмдэг авах алдаа: ")) << stamped;
  EXPECT_TRUE(DocumentsIn(home_.path()).empty());
}

// A page that goes away while its document waits at the prompt leaves nothing in the home folder.
TEST_F(PdfService, AHangUpAtThePromptLeavesNothingBehind) {
  test::PendingRequest request(port_, PdfRequest(std::string(kSignPdf)).dump());
  window_.WaitForEmitted(1);
  EXPECT_EQ(DocumentsIn(home_.path()).size(), 1u);  // the document waits as a file
  request.HangUp();
  ASSERT_TRUE(WaitForLog(kLeft));
  for (int i = 0; i < 200 && !DocumentsIn(home_.path()).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(DocumentsIn(home_.path()).empty());
}

// The debug copy sits at a fixed path in the shared /tmp: private to the user, never written
// through a link, and never over another user's file.
TEST_F(PdfService, TheDebugCopyIsPrivateAndFollowsNoLink) {
  const auto sign = [&] {
    window_.QueuePinAnswer(PinAnswerFor("bob"));
    return Ask(PdfRequest(std::string(kSignPositionPdf),
                          {{"page", 1}, {"x", 10}, {"y", 10}, {"width", 100}, {"height", 40}})
                   .dump());
  };
  std::filesystem::remove(kDebugCopy);
  ASSERT_EQ(sign()["status"], "success");
  struct stat st {};
  ASSERT_EQ(::lstat(kDebugCopy, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A link planted at the path: the copy is skipped and the link's target stays as it was.
  const std::filesystem::path target = home_.path() / "target.txt";
  test::WriteFile(target, "keep me");
  std::filesystem::remove(kDebugCopy);
  std::filesystem::create_symlink(target, kDebugCopy);
  EXPECT_EQ(sign()["status"], "success");
  EXPECT_EQ(test::ReadFile(target), "keep me");
  EXPECT_TRUE(std::filesystem::is_symlink(kDebugCopy));
  std::filesystem::remove(kDebugCopy);

  // Another user's file at the path is left alone.
  test::WriteFile(kDebugCopy, "someone else's");
  ASSERT_EQ(::chown(kDebugCopy, 65534, 65534), 0);
  EXPECT_EQ(sign()["status"], "success");
  EXPECT_EQ(test::ReadFile(kDebugCopy), "someone else's");
  std::filesystem::remove(kDebugCopy);
}

}  // namespace
}  // namespace orvel::ws
