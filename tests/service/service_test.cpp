#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/app.h"
#include "logger/logger.h"
#include "server/ws/request.h"
#include "server/ws/ws.h"
#include "support/files.h"
#include "support/openssl_helpers.h"
#include "support/scripted_window.h"
#include "support/servers.h"
#include "support/softhsm.h"
#include "support/temp_home.h"
#include "support/ws_client.h"
#include "utils/base64.h"

namespace orvel::ws {
namespace {

namespace http = boost::beast::http;
using json = nlohmann::json;

constexpr char kDebugCopy[] = "/tmp/orvel_debug_signed.pdf";

const std::string kOne(kSignTypeOne);
const std::string kTwo(kSignTypeTwo);
const std::string kThree(kSignTypeThree);

std::string PinAnswerFor(const std::string& user, const std::string& pin = test::kUserPin) {
  return json{{"pin", pin}, {"serialNumber", test::User(user).serialText}}.dump();
}

std::string SignRequest(const std::string& type, const json& data, const std::string& cert = "") {
  json r{{"type", type}, {"data", data}};
  if (!cert.empty()) r["cert"] = cert;
  return r.dump();
}

class Service : public test::TokenTest {
 protected:
  void SetUp() override {
    TokenTest::SetUp();
    // Every AES key the token makes has a known value: the run's secret scan looks for it.
    SetScenario("a token\na fixed-aes-key\n");
    logger::OpenLogFile();
    api_.SetContext(&window_);
    Start(api_);
  }

  void Start(window::ContextHolder& window) {
    auto listener = Listen("127.0.0.1:0");
    ASSERT_TRUE(listener) << listener.error().message;
    port_ = Port(**listener);
    servers_.push_back(std::make_unique<Server>(*listener, options_, window));
  }

  std::string Log() { return test::ReadLog(home_.path()); }
  void WaitForLog(const std::string& text) {
    for (int i = 0; i < 200 && Log().find(text) == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  json Ask(const std::string& message) { return json::parse(test::Exchange(port_, message).text); }

  test::TempHome home_;
  test::ScriptedWindow window_;
  window::ContextHolder api_;
  Options options_{"127.0.0.1:0", {test::kAllowedOrigin}};
  unsigned short port_ = 0;
  std::vector<std::unique_ptr<Server>> servers_;  // last: they stop before what they serve goes
};

TEST_F(Service, HandshakeIsRefusedWithoutAnAllowedOrigin) {
  const auto upgrade = [](http::verb method, const char* origin) {
    http::request<http::string_body> req{method, "/", 11};
    req.set(http::field::connection, "Upgrade");
    req.set(http::field::upgrade, "websocket");
    req.set(http::field::sec_websocket_version, "13");
    req.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    if (origin) req.set(http::field::origin, origin);
    return req;
  };
  const struct {
    http::request<http::string_body> req;
    unsigned status;
    const char* body;
  } cases[] = {
      {upgrade(http::verb::get, nullptr), 403, "Forbidden"},
      {upgrade(http::verb::get, "https://evil.example"), 403, "Forbidden"},
      {upgrade(http::verb::get, "https://allowed.orvel.test.evil.example"), 403, "Forbidden"},
      {http::request<http::string_body>{http::verb::get, "/any/path", 11}, 400, "Bad Request"},
      {upgrade(http::verb::post, test::kAllowedOrigin), 405, "Method Not Allowed"},
  };
  for (const auto& c : cases) {
    const auto answer = test::HttpExchange(port_, c.req);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
    EXPECT_EQ(answer.wsVersion, "13");
  }
  // A handshake without Host, and bytes that are not HTTP at all (a TLS hello).
  for (const std::string& raw : {std::string("GET / HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                                            "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                            "Origin: https://allowed.orvel.test\r\n\r\n"),
                                std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03 hello\r\n\r\n")}) {
    const auto answer = test::RawHttpExchange(port_, raw);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 400u);
    EXPECT_EQ(answer->wsVersion, "13");
  }
  EXPECT_EQ(Log().find("request:"), std::string::npos);  // refused handshakes log nothing
}

TEST_F(Service, MalformedAndUnknownRequestsGetTheErrorReply) {
  const struct {
    std::string message;
    const char* reply;
  } cases[] = {
      {R"({"type":"x"})", "unknown type."},
      {R"({"data":"abc"})", "unknown type."},
      {"null", "unknown type."},
      {R"({"type":"E457CB50ED64BDE0"})", "unknown type."},
      {R"({"type":7})", "json decode failure"},
      {"abc", "json decode failure"},
      {"[]", "json decode failure"},
  };
  for (const auto& c : cases) {
    const auto reply = test::Exchange(port_, c.message);
    EXPECT_EQ(reply.text, std::string(R"({"status":"error","message":")") + c.reply + "\"}") << c.message;
    EXPECT_TRUE(reply.closedAfter);
  }
  EXPECT_TRUE(window_.Emitted().empty());
}

TEST_F(Service, RepliesInTheRequestsMessageTypeAndOnlyOnce) {
  const auto binary = test::Exchange(port_, R"({"type":"x"})", true);
  EXPECT_TRUE(binary.binary);
  EXPECT_EQ(binary.text, R"({"status":"error","message":"unknown type."})");
  EXPECT_FALSE(test::Exchange(port_, R"({"type":"x"})", false).binary);

  const auto twice = test::Exchange(port_, R"({"type":"x"})", false, std::string(R"({"type":"y"})"));
  EXPECT_EQ(twice.text, R"({"status":"error","message":"unknown type."})");
  EXPECT_TRUE(twice.closedAfter);  // the second message is never answered
}

TEST_F(Service, SignTypeOneSignsTheDataAsGiven) {
  window_.QueuePinAnswer(PinAnswerFor("alice"));
  const json reply = Ask(SignRequest(kOne, "abc"));
  ASSERT_EQ(reply["status"], "success") << reply.dump();
  EXPECT_EQ(reply.size(), 3u);
  EXPECT_EQ(*Base64Decode(reply["certificate"].get<std::string>()), test::User("alice").certificateDer);
  EXPECT_TRUE(test::VerifiesSha256("alice", AsBytes("abc"), *Base64Decode(reply["signature"].get<std::string>())));
  EXPECT_EQ(window_.Emitted(), std::vector<std::string>{"pinEventScreen"});

  // Without "data" the four characters null are signed; other JSON is written back.
  window_.QueuePinAnswer(PinAnswerFor("alice"));
  const json nullData = Ask(R"({"type":"e457cb50ed64bde0"})");
  EXPECT_TRUE(test::VerifiesSha256("alice", AsBytes("null"), *Base64Decode(nullData["signature"].get<std::string>())));
  window_.QueuePinAnswer(PinAnswerFor("alice"));
  const json objectData = Ask(R"({"type":"e457cb50ed64bde0","data":{"b":1,"a":"<"}})");
  EXPECT_TRUE(test::VerifiesSha256("alice", AsBytes(R"({"a":"\u003c","b":1})"),
                                   *Base64Decode(objectData["signature"].get<std::string>())));
}

TEST_F(Service, SignTypeTwoSignsTheTemplateItReturns) {
  window_.QueuePinAnswer(PinAnswerFor("bob"));
  const auto before = std::chrono::system_clock::now();
  const json reply = Ask(SignRequest(kTwo, "<order id=1>"));
  ASSERT_EQ(reply["status"], "success") << reply.dump();
  const std::string tobesigned = reply["tobesigned"];
  EXPECT_TRUE(test::VerifiesSha256("bob", AsBytes(tobesigned), *Base64Decode(reply["signature"].get<std::string>())));
  EXPECT_TRUE(tobesigned.starts_with(R"({"data":"\u003corder id=1\u003e","sn":")")) << tobesigned;

  const json t = json::parse(tobesigned);
  EXPECT_LT(tobesigned.find("\"sn\""), tobesigned.find("\"keyID\""));
  EXPECT_LT(tobesigned.find("\"keyID\""), tobesigned.find("\"timeStamp\""));
  EXPECT_EQ(t["sn"], [] {
    test::ResetSoftHsm();
    test::DirectToken direct;
    std::string serial(reinterpret_cast<const char*>(direct.TokenInfo().serialNumber), 16);
    return serial.erase(serial.find_last_not_of(' ') + 1);
  }());
  const auto& certs = test::UserNames();
  const Bytes bobId{static_cast<std::uint8_t>(std::find(certs.begin(), certs.end(), "bob") - certs.begin() + 1)};
  EXPECT_EQ(t["keyID"], Base64Encode(bobId));
  const long stamp = std::stol(t["timeStamp"].get<std::string>());
  const long then = std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count();
  EXPECT_GE(stamp, then);
  EXPECT_LE(stamp, then + 30);
}

TEST_F(Service, SignTypeThreeEncryptsTheSignedTemplateForTheRecipient) {
  window_.QueuePinAnswer(PinAnswerFor("alice"));
  const std::string recipient = Base64Encode(test::User("carol").certificateDer);
  const json reply = Ask(SignRequest(kThree, "secret & data", recipient));
  ASSERT_EQ(reply["status"], "success") << reply.dump();
  EXPECT_EQ(reply.size(), 4u);
  const Bytes block = test::RsaDecrypt("carol", *Base64Decode(reply["meta"].get<std::string>()));
  ASSERT_EQ(block.size(), 32u);
  const Bytes iv(block.begin(), block.begin() + 16), key(block.begin() + 16, block.end());
  EXPECT_EQ(ToString(key), "ORVEL-AES-KEY-16");  // the test module's known key
  const std::string tobesigned = ToString(test::AesDecrypt(key, iv, *Base64Decode(reply["cipher"].get<std::string>())));
  EXPECT_TRUE(test::VerifiesSha256("alice", AsBytes(tobesigned), *Base64Decode(reply["signature"].get<std::string>())));
  const json t = json::parse(tobesigned);
  EXPECT_EQ(t["data"], "secret & data");
  EXPECT_EQ(*Base64Decode(t["certificate"].get<std::string>()), test::User("alice").certificateDer);
  EXPECT_TRUE(tobesigned.starts_with(R"({"data":"secret \u0026 data","certificate":")"));

  // No IV, key or key block in the log.
  const std::string log = Log();
  EXPECT_EQ(log.find(Base64Encode(block)), std::string::npos);
  EXPECT_EQ(log.find(ToHex(key)), std::string::npos);
  EXPECT_EQ(log.find(test::kUserPin), std::string::npos);
}

TEST_F(Service, FailuresAreRepliedWithTheirMessages) {
  const struct {
    std::string scenario;
    std::string answer;
    std::string request;
    std::string message;
  } cases[] = {
      {"a token", "not json", SignRequest(kOne, "x"), "json decode failure"},
      {"a token", R"({"pin":"","serialNumber":"AAAA"})", SignRequest(kOne, "x"), "enter your pin and choose cert"},
      {"a token", R"({"pin":"123456","serialNumber":5})", SignRequest(kOne, "x"), "enter your pin and choose cert"},
      {"", PinAnswerFor("alice"), SignRequest(kOne, "x"), "Токен төхөөрөмжөө залгана уу.2"},
      {"a token\na C_GetTokenInfo=0x6", PinAnswerFor("alice"), SignRequest(kOne, "x"), "internal error."},
      {"a token\na C_FindObjects=0x30", PinAnswerFor("alice"), SignRequest(kOne, "x"),
       "тоон гэрчилгээн мэдээлэл авалт амжилтгүй"},
      {"a token", R"({"pin":"123456","serialNumber":"not base64!"})", SignRequest(kOne, "x"),
       "certificate serial number failure."},
      {"a token", R"({"pin":"123456","serialNumber":"AAAA"})", SignRequest(kOne, "x"), "Тоон гэрчилгээ олдсонгүй."},
      {"a token", PinAnswerFor("dave"), SignRequest(kOne, "x"), "гэрчилгээжүүлэх байгууллага олдсонгүй"},
      {"a token", PinAnswerFor("revoked"), SignRequest(kTwo, "x"), "таны гэрчилгээ хүчингүй болсон байна"},
      {"a token", PinAnswerFor("alice", "000000"), SignRequest(kOne, "x"), "Пин код буруу байна."},
      {"a token", PinAnswerFor("eve"), SignRequest(kOne, "x"), "key not found"},
      {"a token", PinAnswerFor("alice"), SignRequest(kThree, "x", "bm90IGEgY2VydA=="), "тоон гэрчилгээ алдаатай байна"},
      {"a token", PinAnswerFor("alice"), SignRequest(kThree, "x"), "тоон гэрчилгээ алдаатай байна"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer + " / " + c.scenario);
    SetScenario(c.scenario + "\n");
    window_.QueuePinAnswer(c.answer);
    const json reply = Ask(c.request);
    EXPECT_EQ(reply, json({{"status", "error"}, {"message", c.message}}));
    if (c.message == "enter your pin and choose cert") {
      EXPECT_TRUE(Journal().empty());  // the token is never opened
    }
    test::ResetSoftHsm();
  }
  const std::string log = Log();
  EXPECT_NE(log.find("certificate verification failed: гэрчилгээжүүлэх байгууллага олдсонгүй\n"), std::string::npos);
  EXPECT_EQ(log.find("000000"), std::string::npos);
}

TEST_F(Service, WaitingRequestsAreAnsweredOneAtATime) {
  auto first = std::async(std::launch::async, [&] { return Ask(SignRequest(kOne, "first")); });
  window_.WaitForEmitted(1);
  auto second = std::async(std::launch::async, [&] { return Ask(SignRequest(kOne, "second")); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(window_.Emitted().size(), 1u);  // the second prompt waits for the first answer

  window_.Answer(PinAnswerFor("alice"));
  window_.WaitForEmitted(2);
  window_.Answer(PinAnswerFor("bob"));
  const json a = first.get(), b = second.get();
  // Each request got the answer given while it was the one asking.
  const json& forAlice = a["certificate"] == Base64Encode(test::User("alice").certificateDer) ? a : b;
  const json& forBob = &forAlice == &a ? b : a;
  EXPECT_EQ(forBob["certificate"], Base64Encode(test::User("bob").certificateDer));
  EXPECT_EQ(forAlice["status"], "success");
  EXPECT_EQ(forBob["status"], "success");
}

// The prompt's page lists the token's certificates as it shows (App::GetCerts), and the person
// types for a while: the CRL is fetched meanwhile, and the check after the answer takes it.
TEST_F(Service, TheCrlIsFetchedWhileThePersonTypes) {
  test::CrlServer crls;
  const std::string path = "/crl/typing.crl";
  crls.SetRoute(path, {{"file", "crls/ia1-empty.der"}});
  {
    test::ResetSoftHsm();
    test::DirectToken token;
    token.AddCertificate("typing", Bytes{0x77}, test::IssueUserCertificate("ia1", "alice", 0x5eed, crls.Url(path)));
    token.AddRsaKey("typing", Bytes{0x77}, test::User("alice").keyPem);
  }
  const std::string answer = json{{"pin", test::kUserPin}, {"serialNumber", Base64Encode(Bytes{0x5e, 0xed})}}.dump();
  app::App page;

  auto reply = std::async(std::launch::async, [&] { return Ask(SignRequest(kOne, "typed slowly")); });
  window_.WaitForEmitted(1);
  EXPECT_EQ(json::parse(page.GetCerts())["status"], "success");
  ASSERT_TRUE(crls.WaitForRequests(path, 1));  // the server was asked before the answer came
  window_.Answer(answer);
  EXPECT_EQ(reply.get()["status"], "success");
  EXPECT_EQ(crls.Log(path).size(), 1u);  // the check took that fetch

  // A fetch from before a request's prompt went up is not its own: the server is asked again,
  // and says nothing changed.
  window_.QueuePinAnswer(answer);
  EXPECT_EQ(Ask(SignRequest(kTwo, "answered at once"))["status"], "success");
  const json log = crls.Log(path);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1]["status"], 304);
  EXPECT_TRUE(log[1]["if_none_match"].is_string());
}

TEST_F(Service, RequestBeforeTheWindowIsUpWaitsForIt) {
  window::ContextHolder early;
  Start(early);
  auto reply = std::async(std::launch::async, [&] { return Ask(SignRequest(kOne, "early")); });
  EXPECT_EQ(reply.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  window_.QueuePinAnswer(PinAnswerFor("alice"));
  early.SetContext(&window_);
  EXPECT_EQ(reply.get()["status"], "success");
}

TEST_F(Service, RequestLogLineShowsFieldsAndDocumentSizes) {
  const std::string pdf(5000, 'A');
  test::Exchange(port_, json{{"type", "x"}, {"pdf", pdf}, {"image", "aW1n"}, {"page", 2.9}}.dump());
  const std::string log = Log();
  EXPECT_NE(log.find(R"(request: SignType="x" Data="null" Cert="" Pdf=(5000 bytes) CoverImage=false )"
                     R"(Image=(4 bytes) Page=2 X=0 Y=0 Width=0 Height=0)"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find(pdf), std::string::npos);
}

// Documents in the home directory, the signed copies and stamp files included.
std::vector<std::string> DocumentsIn(const std::filesystem::path& home) {
  std::vector<std::string> found;
  for (const auto& e : std::filesystem::directory_iterator(home)) {
    const std::string name = e.path().filename().string();
    if (name.find(".pdf") != std::string::npos || name.find(".png") != std::string::npos) found.push_back(name);
  }
  return found;
}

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
    if (positioned) {
      EXPECT_EQ(ToBytes(test::ReadFile(kDebugCopy)), signedDocument);
    } else {
      EXPECT_TRUE(signedText.starts_with(document_));  // an incremental update of what was sent
      EXPECT_FALSE(std::filesystem::exists(kDebugCopy));
    }
    // The prompt said who asks and what will be signed.
    const auto values = window_.LastValues();
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[0], "");
    EXPECT_EQ(json::parse(values[1]), (json{{"origin", test::kAllowedOrigin},
                                            {"kind", positioned ? "positioned-pdf" : "pdf"},
                                            {"size", document_.size()},
                                            {"pages", 1}}));
    EXPECT_TRUE(DocumentsIn(home_.path()).empty());
  }
}

TEST_F(PdfService, FailuresAreRepliedAndLeaveNothingBehind) {
  const struct {
    const char* what;
    json request;
    const char* answer;  // the window's, when the prompt is raised
    std::string message;
    const char* user = "alice";  // whose certificate the window chooses
  } cases[] = {
      {"a document that is not Base64", {{"type", kSignPdf}, {"pdf", "JVBER!i0x"}}, nullptr,
       "illegal base64 data at input byte 5"},
      {"a picture that is not Base64", PdfRequest(std::string(kSignPositionPdf), {{"coverImage", true}, {"image", "x!"}}),
       nullptr, "image decode error: illegal base64 data at input byte 1"},
      {"a wrong PIN", PdfRequest(std::string(kSignPdf)), "000000",
       "failed to replace signature: failed to create signature: add signer chain: Пин код буруу байна."},
      {"not a PDF", {{"type", kSignPdf}, {"pdf", Base64Encode(std::string("just text"))}}, test::kUserPin,
       "unable to find trailer dictionary"},
      {"a revoked signer", PdfRequest(std::string(kSignPdf)), test::kUserPin, "таны гэрчилгээ хүчингүй болсон байна",
       "revoked"},
      {"a revoked signer with a stamp", PdfRequest(std::string(kSignPositionPdf), {{"page", 1}, {"width", 90}, {"height", 30}}),
       test::kUserPin, "таны гэрчилгээ хүчингүй болсон байна", "revoked"},
      {"a signer of an authority that is not trusted", PdfRequest(std::string(kSignPdf)), test::kUserPin,
       "гэрчилгээжүүлэх байгууллага олдсонгүй", "dave"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t prompts = window_.Emitted().size();
    if (c.answer) window_.QueuePinAnswer(PinAnswerFor(c.user, c.answer));
    const json reply = Ask(c.request.dump());
    EXPECT_EQ(reply["status"], "error");
    EXPECT_NE(reply["message"].get<std::string>().find(c.message), std::string::npos) << reply.dump();
    EXPECT_EQ(window_.Emitted().size(), prompts + (c.answer ? 1 : 0));  // refused before the prompt
    EXPECT_TRUE(DocumentsIn(home_.path()).empty());
  }

  const std::string home = home_.path();
  ::unsetenv("HOME");
  const json noHome = Ask(PdfRequest(std::string(kSignPdf)).dump());
  ::setenv("HOME", home.c_str(), 1);
  EXPECT_EQ(noHome["message"], "файл хадгалах алдаа (home dir): $HOME is not defined");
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

TEST_F(Service, AClientThatGoesAwayLeavesThePromptQueue) {
  // a shows first; b and c wait behind it; a and c hang up before the person answers.
  test::PendingRequest a(port_, SignRequest(kOne, "a"));
  window_.WaitForEmitted(1);
  test::PendingRequest b(port_, SignRequest(kOne, "b"));
  test::PendingRequest c(port_, SignRequest(kOne, "c"));
  WaitForLog(R"(Data="c")");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // from its log line to its place in the queue
  c.HangUp();
  a.HangUp();
  window_.WaitForEmitted(3);
  window_.Answer(PinAnswerFor("bob"));
  const json reply = json::parse(b.Reply());
  EXPECT_EQ(reply["status"], "success") << reply.dump();
  EXPECT_EQ(reply["certificate"], Base64Encode(test::User("bob").certificateDer));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // a's prompt was taken away, b's shown and answered, c's never shown.
  EXPECT_EQ(window_.Emitted(), (std::vector<std::string>{"pinEventScreen", "pinEventCancel", "pinEventScreen"}));
  const auto journal = Journal();
  EXPECT_EQ(std::count(journal.begin(), journal.end(), "a C_Login 0x0"), 1);
}

TEST_F(Service, LogsDataCutToAKilobyteAndTypeThreeDataAsItsLengthOnly) {
  // Deep nesting is written back without recursion, whatever the depth.
  const std::string nested = std::string(30000, '[') + std::string(30000, ']');
  EXPECT_EQ(test::Exchange(port_, R"({"type":"x","data":)" + nested + "}").text,
            R"({"status":"error","message":"unknown type."})");
  EXPECT_NE(Log().find("Data=\"" + std::string(1024, '[') + "\"... (60000 bytes) Cert="), std::string::npos);

  window_.QueuePinAnswer("not json");
  (void)Ask(SignRequest(kThree, "the secret for the recipient"));
  const std::string log = Log();
  EXPECT_NE(log.find("Data=(28 bytes) Cert="), std::string::npos) << log;
  EXPECT_EQ(log.find("the secret"), std::string::npos);
}

TEST_F(Service, PeersThatHoldAConnectionWithoutAskingAreCutOff) {
  using namespace std::chrono_literals;
  auto listener = Listen("127.0.0.1:0");
  ASSERT_TRUE(listener);
  const unsigned short port = Port(**listener);
  Server strict(*listener, options_, api_, Limits{.handshake = 300ms, .message = 300ms});

  namespace net = boost::asio;
  net::io_context io;
  const auto connect = [&] {
    net::ip::tcp::socket socket(io);
    socket.connect({net::ip::make_address("127.0.0.1"), port});
    return socket;
  };
  // Whether the server closes the connection while `peer` keeps at it (for at most 20 s).
  const auto cutOff = [](net::ip::tcp::socket& socket, const std::function<void()>& peer) {
    for (int i = 0; i < 400; ++i) {
      char byte;
      const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_DONTWAIT | MSG_PEEK);
      if (n == 0 || (n < 0 && errno != EAGAIN)) return true;
      peer();
      std::this_thread::sleep_for(50ms);
    }
    return false;
  };

  auto silent = connect();
  EXPECT_TRUE(cutOff(silent, [] {}));

  const std::string handshake =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nOrigin: https://allowed.orvel.test\r\n\r\n";
  auto slow = connect();
  size_t sent = 0;
  EXPECT_TRUE(cutOff(slow, [&] {
    boost::system::error_code ec;
    if (sent < handshake.size()) net::write(slow, net::buffer(&handshake[sent++], 1), ec);
  }));
  EXPECT_LT(sent, handshake.size());

  boost::beast::websocket::stream<net::ip::tcp::socket> quiet(connect());
  quiet.set_option(boost::beast::websocket::stream_base::decorator(
      [](boost::beast::websocket::request_type& req) { req.set(http::field::origin, test::kAllowedOrigin); }));
  quiet.handshake("127.0.0.1", "/");
  EXPECT_TRUE(cutOff(quiet.next_layer(), [] {}));
}

long ResidentKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

// A frame's header says how long the message is before any of it arrives. Reading must not
// take that much memory on the peer's word: only what arrives is held.
TEST_F(Service, AMessageThatOnlyClaimsAHugeSizeTakesNoMemoryForIt) {
  using namespace std::chrono_literals;
  auto listener = Listen("127.0.0.1:0");
  ASSERT_TRUE(listener);
  const unsigned short port = Port(**listener);
  Server strict(*listener, options_, api_, Limits{.message = 2s});

  namespace net = boost::asio;
  const long before = ResidentKiB();
  for (const std::uint64_t claimed : {std::uint64_t{1} << 40, std::uint64_t{8} << 30}) {
    SCOPED_TRACE(claimed);
    net::io_context io;
    boost::beast::websocket::stream<net::ip::tcp::socket> ws(io);
    ws.next_layer().connect({net::ip::make_address("127.0.0.1"), port});
    ws.set_option(boost::beast::websocket::stream_base::decorator(
        [](boost::beast::websocket::request_type& req) { req.set(http::field::origin, test::kAllowedOrigin); }));
    ws.handshake("127.0.0.1", "/");
    // A masked text frame with a 64-bit length, and the first bytes of its payload.
    std::string frame = "\x81\xFF";
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((claimed >> shift) & 0xFF);
    frame += std::string(4, '\0') + R"({"type":")";
    net::write(ws.next_layer(), net::buffer(frame));

    std::this_thread::sleep_for(500ms);
    // Zero-filling the claim would take all 8 GiB; the sanitizers' own shadow takes some.
    EXPECT_LT(ResidentKiB() - before, 512 * 1024);
    boost::system::error_code ec;
    char byte;
    ws.next_layer().read_some(net::buffer(&byte, 1), ec);  // the server cuts the connection
    EXPECT_TRUE(ec);
  }
  EXPECT_EQ(test::Exchange(port, R"({"type":"x"})").text, R"({"status":"error","message":"unknown type."})");
}

TEST_F(Service, ConnectionsPastTheCapAreClosedAtOnceAndTheTokenIsNotStarved) {
  namespace net = boost::asio;
  net::io_context io;
  std::vector<net::ip::tcp::socket> held;
  for (int i = 0; i < 100; ++i) {
    held.emplace_back(io);
    held.back().connect({net::ip::make_address("127.0.0.1"), port_});
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  int open = 0;
  for (auto& socket : held) {
    char byte;
    if (::recv(socket.native_handle(), &byte, 1, MSG_DONTWAIT | MSG_PEEK) < 0 && errno == EAGAIN) ++open;
  }
  EXPECT_EQ(open, Limits{}.connections);
  // The window's own token calls go on.
  app::App app;
  EXPECT_EQ(json::parse(app.GetCerts())["status"], "success");

  held.clear();
  // Once they are gone, requests are served again.
  std::string reply;
  for (int i = 0; i < 100 && reply.empty(); ++i) {
    try {
      reply = test::Exchange(port_, R"({"type":"x"})").text;
    } catch (const std::exception&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  EXPECT_EQ(reply, R"({"status":"error","message":"unknown type."})");
}

// The number of tasks (processes and threads) that `uid` runs now.
long TasksOf(uid_t uid) {
  long tasks = 0;
  for (const auto& process : std::filesystem::directory_iterator("/proc")) {
    struct stat st {};
    if (!std::isdigit(process.path().filename().string()[0]) || ::stat(process.path().c_str(), &st) != 0 ||
        st.st_uid != uid) {
      continue;
    }
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(process.path() / "task", ec);
         !ec && it != std::filesystem::directory_iterator(); ++it) {
      ++tasks;
    }
  }
  return tasks;
}

TEST(ServiceThreads, AConnectionThatGetsNoThreadIsClosedAndTheServiceGoesOn) {
  auto listener = Listen("127.0.0.1:0");
  ASSERT_TRUE(listener);
  const unsigned short port = Port(**listener);
  constexpr uid_t kNobody = 65534;
  const pid_t child = ::fork();
  if (child == 0) {
    // A user with room for this process and the server's own two threads, and no more.
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(3);
    const rlim_t room = static_cast<rlim_t>(TasksOf(kNobody) + 2);
    const rlimit limit{room, room};
    if (::setrlimit(RLIMIT_NPROC, &limit) != 0) ::_exit(4);
    window::ContextHolder window;
    Server server(*listener, Options{"", {test::kAllowedOrigin}}, window);
    server.Wait();
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  int refused = 0;
  for (int i = 0; i < 5; ++i) {
    try {
      (void)test::Exchange(port, R"({"type":"x"})");
    } catch (const std::exception&) {
      ++refused;  // closed without a reply: there was no thread to serve it
    }
  }
  EXPECT_EQ(refused, 5);
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, WNOHANG), 0) << "the service ended with status " << status;
  ::kill(child, SIGKILL);
  ::waitpid(child, &status, 0);
}

TEST(ServiceListen, TakenPortIsAnError) {
  auto first = Listen("127.0.0.1:0");
  ASSERT_TRUE(first);
  const std::string addr = "127.0.0.1:" + std::to_string(Port(**first));
  auto second = Listen(addr);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "listen tcp " + addr + ": bind: Address already in use");
  EXPECT_FALSE(Listen("no-port"));
}

}  // namespace
}  // namespace orvel::ws
