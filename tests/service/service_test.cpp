#include "crypto/prepared_token.h"
#include "service/service_fixture.h"
#include "support/servers.h"
#include "utils/process.h"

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
#include <atomic>
#include <thread>

namespace orvel::ws {
namespace {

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
  // A handshake without Host, and bytes that are not HTTP at all.
  for (const std::string& raw : {std::string("GET / HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                                            "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                            "Origin: https://allowed.orvel.test\r\n\r\n"),
                                std::string("\x01\x02\x03 hello\r\n\r\n")}) {
    const auto answer = test::RawHttpExchange(port_, raw);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 400u);
    EXPECT_EQ(answer->wsVersion, "13");
  }
  EXPECT_EQ(Log().find("request:"), std::string::npos);  // refused handshakes log nothing
}

// The same port serves wss://: TLS is transport only, and the origin rules are those of ws://.
TEST_F(Service, TheSamePortServesTlsWithTheSameRules) {
  const struct {
    std::optional<std::string> origin;
    unsigned status;
  } cases[] = {
      {std::string(test::kAllowedOrigin), 101},
      {std::string("https://evil.example"), 403},
      {std::nullopt, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin.value_or("no origin"));
    const auto answer = test::ExchangeOverTls(port_, certificate_.first, R"({"type":"x"})", c.origin);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.reply, c.status == 101 ? R"({"status":"error","message":"unknown type."})" : "");
  }
  window_.QueuePinAnswer(PinAnswerFor("alice"));
  const json signedOverTls =
      json::parse(test::ExchangeOverTls(port_, certificate_.first, SignRequest(kOne, "over TLS")).reply);
  EXPECT_TRUE(test::VerifiesSignature("alice", AsBytes("over TLS"), *Base64Decode(signedOverTls["signature"].get<std::string>())));

  // A server without a certificate (none could be made) takes a TLS hello for bytes that are
  // not HTTP, as before.
  auto listener = Listen("127.0.0.1:0");
  ASSERT_TRUE(listener);
  const unsigned short plainOnly = Port(**listener);
  Server plain(*listener, options_, api_);
  const auto answer = test::RawHttpExchange(plainOnly, std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03 hello\r\n\r\n"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 400u);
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
  EXPECT_TRUE(test::VerifiesSignature("alice", AsBytes("abc"), *Base64Decode(reply["signature"].get<std::string>())));
  EXPECT_EQ(window_.Emitted(), std::vector<std::string>{"pinEventScreen"});

  // Without "data" the four characters null are signed; other JSON is written back.
  window_.QueuePinAnswer(PinAnswerFor("alice"));
  const json nullData = Ask(R"({"type":"e457cb50ed64bde0"})");
  EXPECT_TRUE(test::VerifiesSignature("alice", AsBytes("null"), *Base64Decode(nullData["signature"].get<std::string>())));
  window_.QueuePinAnswer(PinAnswerFor("alice"));
  const json objectData = Ask(R"({"type":"e457cb50ed64bde0","data":{"b":1,"a":"<"}})");
  EXPECT_TRUE(test::VerifiesSignature("alice", AsBytes(R"({"a":"\u003c","b":1})"),
                                   *Base64Decode(objectData["signature"].get<std::string>())));
}

// Signers with EC keys, of an authority that answers by OCSP alone: types one to three sign with
// ECDSA as r‖s (SHA-256 for P-256, SHA-384 for P-384), as WebCrypto verifies it; type three
// still encrypts for its RSA recipient. A revoked signer is refused with the revocation's words.
TEST_F(Service, EcSignersSignEveryDataTypeAsRAndS) {
  for (const char* user : {"ecp256", "ecp384"}) {
    SCOPED_TRACE(user);
    const size_t length = std::string_view(user) == "ecp256" ? 64 : 96;
    window_.QueuePinAnswer(PinAnswerFor(user));
    const json one = Ask(SignRequest(kOne, "гэрээ"));
    ASSERT_EQ(one["status"], "success") << one.dump();
    const Bytes signature = *Base64Decode(one["signature"].get<std::string>());
    EXPECT_EQ(signature.size(), length);
    EXPECT_TRUE(test::VerifiesSignature(user, AsBytes("гэрээ"), signature));
    window_.QueuePinAnswer(PinAnswerFor(user));
    const json two = Ask(SignRequest(kTwo, "x"));
    ASSERT_EQ(two["status"], "success") << two.dump();
    EXPECT_TRUE(test::VerifiesSignature(user, AsBytes(two["tobesigned"].get<std::string>()),
                                        *Base64Decode(two["signature"].get<std::string>())));
    window_.QueuePinAnswer(PinAnswerFor(user));
    const json three = Ask(SignRequest(kThree, "x", Base64Encode(test::User("carol").certificateDer)));
    ASSERT_EQ(three["status"], "success") << three.dump();
    const Bytes block = test::RsaDecrypt("carol", *Base64Decode(three["meta"].get<std::string>()));
    ASSERT_EQ(block.size(), 32u);
    const std::string tobesigned = ToString(test::AesDecrypt(Bytes(block.begin() + 16, block.end()),
                                                             Bytes(block.begin(), block.begin() + 16),
                                                             *Base64Decode(three["cipher"].get<std::string>())));
    EXPECT_TRUE(test::VerifiesSignature(user, AsBytes(tobesigned), *Base64Decode(three["signature"].get<std::string>())));
  }
  window_.QueuePinAnswer(PinAnswerFor("ecrevoked"));
  EXPECT_EQ(Ask(SignRequest(kOne, "x")), json({{"status", "error"}, {"message", "таны гэрчилгээ хүчингүй болсон байна"}}));
  // A recipient certificate with an EC key cannot be encrypted for, as before.
  window_.QueuePinAnswer(PinAnswerFor("ecp256"));
  EXPECT_EQ(Ask(SignRequest(kThree, "x", Base64Encode(test::User("ecp384").certificateDer))),
            json({{"status", "error"}, {"message", "шифрлэлт амжилтгүй"}}));
}

TEST_F(Service, SignTypeTwoSignsTheTemplateItReturns) {
  window_.QueuePinAnswer(PinAnswerFor("bob"));
  const auto before = std::chrono::system_clock::now();
  const json reply = Ask(SignRequest(kTwo, "<order id=1>"));
  ASSERT_EQ(reply["status"], "success") << reply.dump();
  const std::string tobesigned = reply["tobesigned"];
  EXPECT_TRUE(test::VerifiesSignature("bob", AsBytes(tobesigned), *Base64Decode(reply["signature"].get<std::string>())));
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
  EXPECT_TRUE(test::VerifiesSignature("alice", AsBytes(tobesigned), *Base64Decode(reply["signature"].get<std::string>())));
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

// The token is read while the prompt shows: once the person has answered, the token is only
// checked to be the same one, logged in to and asked for the signature (and for the encrypted
// template, its AES key), then let go. A token that shows its keys only after login is searched
// once more, by the certificate's CKA_ID with its modulus, which the search alone confirms: no
// attribute is read that the signature does not need.
TEST_F(Service, AfterTheAnswerTheTokenOnlyLogsInAndSigns) {
  using Calls = std::vector<std::string>;
  const Calls sign = {"C_GetTokenInfo", "C_Login", "C_SignInit", "C_Sign"};
  const Calls end = {"C_Logout", "C_CloseSession", "C_Finalize"};
  const Calls search = {"C_FindObjectsInit", "C_FindObjects", "C_FindObjectsFinal"};
  const Calls aes = {"C_GenerateKey", "C_GetAttributeValue", "C_EncryptInit", "C_Encrypt"};
  const auto join = [](std::initializer_list<Calls> parts) {
    Calls all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  const struct {
    std::string request;
    bool keysVisible;
    Calls calls;
  } cases[] = {
      {SignRequest(kOne, "x"), true, join({sign, end})},
      {SignRequest(kTwo, "x"), true, join({sign, end})},
      {SignRequest(kThree, "x", Base64Encode(test::User("bob").certificateDer)), true, join({sign, aes, end})},
      {SignRequest(kOne, "x"), false, join({{"C_GetTokenInfo", "C_Login"}, search, {"C_SignInit", "C_Sign"}, end})},
  };
  size_t prompts = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 40) + (c.keysVisible ? " (keys shown before login)" : ""));
    SetScenario("a token\na fixed-aes-key\n");  // a fresh journal
    {
      test::ResetSoftHsm();
      test::DirectToken token;
      token.DestroyAll(CKO_PRIVATE_KEY);
      token.AddKey("alice", Bytes{1}, test::User("alice").keyPem, c.keysVisible);
    }
    const auto [calls, reply] = CallsAfterTheAnswer(c.request, ++prompts, PinAnswerFor("alice"));
    ASSERT_EQ(reply["status"], "success") << reply.dump();
    EXPECT_EQ(calls, c.calls);
    const auto journal = Journal();
    EXPECT_EQ(std::count(journal.begin(), journal.end(), "load a"), 1);  // one token operation
  }
}

// What the person meets at the token, as the web page hears it: a PIN locked before the prompt
// (the person can only go back), one the token finds expired, and a token swapped while the
// person typed.
TEST_F(Service, TheTokensOwnStatesReachTheWebPage) {
  const struct {
    const char* scenario;         // while the prompt shows
    const char* scenarioAfter;    // once it has shown, before the answer (empty: the same)
    std::string answer;
    std::string message;
  } cases[] = {
      {"a pin-flag locked", "", R"({"cancel":true})",
       "Пин код блок хийгдсэн байна. Та гэрчилгээ олгогч байгууллагаар блокоо гаргуулна уу."},
      {"a C_Login=0xA3", "", PinAnswerFor("alice"), "Пин кодын хугацаа дууссан байна. Пин кодоо солиод дахин оролдоно уу."},
      {"", "a serial 0000SWAPPED", PinAnswerFor("alice"), std::string(crypto::kTokenChanged)},
      {"", "", R"({"cancel":true})", std::string(kCancelled)},
  };
  size_t prompts = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.scenario) + c.scenarioAfter);
    SetScenario(std::string("a token\n") + c.scenario + "\n");
    test::PendingRequest request(port_, SignRequest(kOne, "x"));
    window_.WaitForEmitted(++prompts);
    if (*c.scenarioAfter != '\0') SetScenario(std::string("a token\n") + c.scenarioAfter + "\n");
    window_.Answer(c.answer);
    EXPECT_EQ(json::parse(request.Reply()), json({{"status", "error"}, {"message", c.message}}));
    prompts = window_.Emitted().size();
  }
}

// A reader with a keypad: the prompt says so and asks for no PIN, the PIN is typed on the reader
// after the answer, and the page hears when that is over. The person may give up meanwhile:
// the web page is told at once, and the token is let go as soon as the reader answers.
TEST_F(Service, AReaderWithAKeypadTakesThePinItself) {
  SetScenario("a token\na protected-path\n");
  const std::string answer = json{{"pin", ""}, {"serialNumber", test::User("alice").serialText}}.dump();
  window_.QueuePinAnswer(answer);
  const json reply = Ask(SignRequest(kOne, "on the keypad"));
  ASSERT_EQ(reply["status"], "success") << reply.dump();
  EXPECT_TRUE(test::VerifiesSignature("alice", AsBytes("on the keypad"), *Base64Decode(reply["signature"].get<std::string>())));
  EXPECT_EQ(window_.Emitted(), (std::vector<std::string>{"pinEventScreen", "pinPadDone"}));

  const std::filesystem::path typed = home_.path() / "typed";
  SetScenario("a token\na protected-path\na pad-waits-for " + typed.string() + "\n");
  test::PendingRequest waiting(port_, SignRequest(kOne, "given up"));
  window_.WaitForEmitted(3);
  EXPECT_EQ(json::parse(window_.LastValues()[1])["token"]["pinPad"], true);
  const auto tokenInfos = [&] {
    const auto journal = Journal();
    return static_cast<size_t>(std::count(journal.begin(), journal.end(), "a C_GetTokenInfo 0x0"));
  };
  const size_t beforeTheAnswer = tokenInfos();
  window_.Answer(answer);
  // The token checked to be the same one: the login is on its way to the reader.
  ASSERT_TRUE(WaitForJournal("a C_GetTokenInfo 0x0", beforeTheAnswer + 1));
  window_.Send("pinPadCancel");
  EXPECT_EQ(json::parse(waiting.Reply()), json({{"status", "error"}, {"message", kCancelled}}));
  // The module is told to stop waiting for the keypad and lets the token go, though the person
  // never types: nothing was signed, and the next request has the token at once.
  ASSERT_TRUE(WaitForJournal("a C_Finalize 0x0"));
  auto journal = Journal();
  EXPECT_EQ(std::count(journal.begin(), journal.end(), "a C_Login 0x50"), 1);  // CKR_FUNCTION_CANCELED
  EXPECT_EQ(std::count(journal.begin(), journal.end(), "a C_Sign 0x0"), 0);
  EXPECT_FALSE(std::filesystem::exists(typed));
  SetScenario("a token\na protected-path\n");
  window_.QueuePinAnswer(answer);
  EXPECT_EQ(Ask(SignRequest(kOne, "next"))["status"], "success");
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
      // The root's CRL lists the signer's issuing authority.
      {"a token", PinAnswerFor("underrevokedca"), SignRequest(kOne, "x"),
       "гэрчилгээ олгогч байгууллагын гэрчилгээ хүчингүй болсон байна"},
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
      const auto journal = Journal();  // nothing logs in to the token
      EXPECT_EQ(std::count_if(journal.begin(), journal.end(), [](const std::string& l) { return l.starts_with("a C_Login"); }), 0);
    }
    if (c.message.ends_with("хүчингүй болсон байна")) {
      const auto journal = Journal();
      EXPECT_EQ(std::count(journal.begin(), journal.end(), "a C_Login 0x0"), 0);  // refused before the PIN is used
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
  ASSERT_TRUE(WaitForLog(kQueued, 2));
  EXPECT_EQ(window_.Emitted().size(), 1u);  // the second prompt waits for the first answer

  window_.Answer(PinAnswerFor("alice"));
  window_.WaitForEmitted(2);
  window_.Answer(PinAnswerFor("bob"));
  // Each request got the answer given while it was the one asking.
  const json a = first.get(), b = second.get();
  EXPECT_EQ(a["status"], "success");
  EXPECT_EQ(b["status"], "success");
  EXPECT_EQ(a["certificate"], Base64Encode(test::User("alice").certificateDer));
  EXPECT_EQ(b["certificate"], Base64Encode(test::User("bob").certificateDer));
  EXPECT_TRUE(test::VerifiesSignature("alice", AsBytes("first"), *Base64Decode(a["signature"].get<std::string>())));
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
    token.AddKey("typing", Bytes{0x77}, test::User("alice").keyPem);
  }
  const std::string answer = json{{"pin", test::kUserPin}, {"serialNumber", Base64Encode(Bytes{0x5e, 0xed})}}.dump();

  auto reply = std::async(std::launch::async, [&] { return Ask(SignRequest(kOne, "typed slowly")); });
  window_.WaitForEmitted(1);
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
  ASSERT_TRUE(WaitForLog(kQueued));
  EXPECT_EQ(reply.wait_for(std::chrono::seconds(0)), std::future_status::timeout);  // no window: no answer
  window_.QueuePinAnswer(PinAnswerFor("alice"));
  early.SetContext(&window_);
  EXPECT_EQ(reply.get()["status"], "success");
}

// Back (or Escape) on the prompt: that page is told at once, and the next request shows.
TEST_F(Service, CancellingThePromptAnswersThatPageAndShowsTheNext) {
  test::PendingRequest a(port_, SignRequest(kOne, "a"));
  window_.WaitForEmitted(1);
  test::PendingRequest b(port_, SignRequest(kOne, "b"));
  ASSERT_TRUE(WaitForLog(kQueued, 2));
  window_.Answer(R"({"cancel":true})");
  EXPECT_EQ(json::parse(a.Reply()), (json{{"status", "error"}, {"message", std::string(kCancelled)}}));
  window_.WaitForEmitted(2);
  window_.Answer(PinAnswerFor("bob"));
  EXPECT_EQ(json::parse(b.Reply())["status"], "success");
  const auto journal = Journal();
  EXPECT_EQ(std::count(journal.begin(), journal.end(), "a C_Login 0x0"), 1);  // only b's
}

// An allowed page cannot fill the queue: past the cap, its requests are answered at once.
TEST_F(Service, RequestsWaitingPerOriginAreCapped) {
  auto listener = Listen("127.0.0.1:0");
  ASSERT_TRUE(listener);
  const unsigned short port = Port(**listener);
  Server strict(*listener, options_, api_, Limits{.promptsPerOrigin = 2});
  test::PendingRequest a(port, SignRequest(kOne, "a"));
  window_.WaitForEmitted(1);
  test::PendingRequest b(port, SignRequest(kOne, "b"));
  ASSERT_TRUE(WaitForLog(kQueued, 2));
  EXPECT_EQ(json::parse(test::Exchange(port, SignRequest(kOne, "c")).text),
            (json{{"status", "error"},
                  {"message", "too many requests from this origin are waiting for the person's answer"}}));
  window_.Answer(PinAnswerFor("alice"));
  EXPECT_EQ(json::parse(a.Reply())["status"], "success");
  window_.WaitForEmitted(2);
  window_.Answer(PinAnswerFor("alice"));
  EXPECT_EQ(json::parse(b.Reply())["status"], "success");
}

// The data summary on the prompt: the start of the data and its whole length in characters.
TEST_F(Service, ThePromptShowsTheStartOfTheDataAndItsLength) {
  const std::string data = std::string(12000, 'x') + "Ө";  // 12,001 characters, the last one two bytes
  window_.QueuePinAnswer(R"({"cancel":true})");
  (void)Ask(SignRequest(kOne, data));
  const auto values = window_.LastValues();
  ASSERT_EQ(values.size(), 2u);
  const json summary = json::parse(values[1]);
  EXPECT_EQ(summary["preview"], std::string(10000, 'x'));
  EXPECT_EQ(summary["length"], 12001);
  EXPECT_EQ(summary["kind"], "text");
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

TEST_F(Service, AClientThatGoesAwayLeavesThePromptQueue) {
  // a shows first; b and c wait behind it; a and c hang up before the person answers.
  test::PendingRequest a(port_, SignRequest(kOne, "a"));
  window_.WaitForEmitted(1);
  test::PendingRequest b(port_, SignRequest(kOne, "b"));
  test::PendingRequest c(port_, SignRequest(kOne, "c"));
  ASSERT_TRUE(WaitForLog(kQueued, 3));
  c.HangUp();
  a.HangUp();
  ASSERT_TRUE(WaitForLog(kLeft, 2));
  window_.WaitForEmitted(3);
  window_.Answer(PinAnswerFor("bob"));
  const json reply = json::parse(b.Reply());
  EXPECT_EQ(reply["status"], "success") << reply.dump();
  EXPECT_EQ(reply["certificate"], Base64Encode(test::User("bob").certificateDer));
  // a's prompt was taken away, b's shown and answered, c's never shown.
  EXPECT_EQ(window_.Emitted(), (std::vector<std::string>{"pinEventScreen", "pinEventCancel", "pinEventScreen"}));
  const auto journal = Journal();
  EXPECT_EQ(std::count(journal.begin(), journal.end(), "a C_Login 0x0"), 1);
}

// The page may answer after its request has gone: that answer serves nobody, not the next one.
TEST_F(Service, AnAnswerAfterItsRequestLeftServesNobody) {
  test::PendingRequest a(port_, SignRequest(kOne, "a"));
  window_.WaitForEmitted(1);
  a.HangUp();
  window_.WaitForEmitted(2);  // pinEventCancel
  window_.Answer(PinAnswerFor("alice"));
  auto next = std::async(std::launch::async, [&] { return Ask(SignRequest(kOne, "next")); });
  window_.WaitForEmitted(3);
  EXPECT_EQ(next.wait_for(std::chrono::seconds(0)), std::future_status::timeout);  // it waits for its own
  const auto journal = Journal();  // nothing was signed with the stray answer
  EXPECT_EQ(std::count(journal.begin(), journal.end(), "a C_Login 0x0"), 0);
  window_.Answer(PinAnswerFor("bob"));
  EXPECT_EQ(next.get()["certificate"], Base64Encode(test::User("bob").certificateDer));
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
  Server strict(*listener, options_, api_, Limits{.handshake = 300ms, .message = 300ms}, tls_);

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

  // A TLS peer that begins its handshake and stops: the handshake's limit counts from the
  // connection, TLS included.
  auto stalled = connect();
  net::write(stalled, net::buffer(std::string("\x16\x03\x01", 3)));
  EXPECT_TRUE(cutOff(stalled, [] {}));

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

// A WebSocket on `port` from the allowed origin.
std::unique_ptr<boost::beast::websocket::stream<boost::asio::ip::tcp::socket>> OpenWebSocket(
    boost::asio::io_context& io, unsigned short port) {
  namespace net = boost::asio;
  auto ws = std::make_unique<boost::beast::websocket::stream<net::ip::tcp::socket>>(io);
  ws->next_layer().connect({net::ip::make_address("127.0.0.1"), port});
  ws->set_option(boost::beast::websocket::stream_base::decorator(
      [](boost::beast::websocket::request_type& req) { req.set(http::field::origin, test::kAllowedOrigin); }));
  ws->handshake("127.0.0.1", "/");
  return ws;
}

// A masked text frame's header announcing `length` bytes, and the first bytes of its payload.
std::string FrameClaiming(std::uint64_t length) {
  std::string frame = "\x81\xFF";
  for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((length >> shift) & 0xFF);
  return frame + std::string(4, '\0') + R"({"type":")";
}

// The close frame the server sends (its code and reason), read off the socket as the bytes come,
// whatever the server does with the connection next; code 0 when it closes without one.
std::pair<unsigned, std::string> CloseSent(boost::asio::ip::tcp::socket& socket) {
  std::string bytes;
  boost::system::error_code ec;
  char chunk[256];
  while (!ec) {
    const size_t n = socket.read_some(boost::asio::buffer(chunk), ec);
    bytes.append(chunk, n);
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0x88 &&
        bytes.size() >= 2 + static_cast<size_t>(bytes[1] & 0x7F)) {
      const auto code = static_cast<unsigned>(static_cast<unsigned char>(bytes[2]) << 8 | static_cast<unsigned char>(bytes[3]));
      return {code, bytes.substr(4, static_cast<size_t>(bytes[1] & 0x7F) - 2)};
    }
  }
  return {0, ""};
}

// A frame's header says how long the message is before any of it arrives. One past the message
// limit is refused at its header (1009); one that the budget all connections share has no room
// for is refused too (1013, try again later), and the service goes on.
TEST_F(Service, MessagesPastTheLimitsAreRefusedWithTheirCloseCodes) {
  namespace net = boost::asio;
  auto listener = Listen("127.0.0.1:0");
  ASSERT_TRUE(listener);
  const unsigned short port = Port(**listener);
  Server strict(*listener, options_, api_,
                Limits{.message = std::chrono::seconds(3), .messageBytes = 1 << 20, .budgetBytes = 3 << 19});
  net::io_context io;
  for (const std::uint64_t claimed : {std::uint64_t{1} << 40, std::uint64_t{(1 << 20) + 1}}) {
    SCOPED_TRACE(claimed);
    auto ws = OpenWebSocket(io, port);
    net::write(ws->next_layer(), net::buffer(FrameClaiming(claimed)));
    EXPECT_EQ(CloseSent(ws->next_layer()).first, 1009u);
  }

  // Two messages of 1 MiB on their way would take 2 MiB of the 1.5 MiB budget: whichever the
  // server reads second must wait; the other is cut off by the message time limit.
  auto first = OpenWebSocket(io, port);
  auto second = OpenWebSocket(io, port);
  net::write(first->next_layer(), net::buffer(FrameClaiming(1 << 20)));
  net::write(second->next_layer(), net::buffer(FrameClaiming(1 << 20)));
  const auto a = CloseSent(first->next_layer()), b = CloseSent(second->next_layer());
  const std::pair<unsigned, std::string> refused{1013, "the service holds too many large requests; try again later"};
  EXPECT_TRUE((a == refused && b.first == 0) || (b == refused && a.first == 0)) << a.first << " " << b.first;
  first.reset();
  second.reset();
  // With the first one gone, a message as large is read and answered.
  const std::string large = R"({"type":"x","data":")" + std::string((1 << 20) - 40, 'a') + R"("})";
  std::string reply;
  for (int i = 0; i < 100 && reply.empty(); ++i) {
    try {
      reply = test::Exchange(port, large).text;
    } catch (const std::exception&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the first one's share is given back
    }
  }
  EXPECT_EQ(reply, R"({"status":"error","message":"unknown type."})");
}

// Whether the server still holds the connection open (nothing to read, not closed).
bool StillOpen(boost::asio::ip::tcp::socket& socket) {
  char byte;
  return ::recv(socket.native_handle(), &byte, 1, MSG_DONTWAIT | MSG_PEEK) < 0 && errno == EAGAIN;
}

// Opens 100 connections to `port` that say nothing, into `held`, and gives how many of them are
// still open once the server has settled (or 10 s have passed): the server makes room for each
// new one past its cap by closing the oldest that has said nothing.
long HoldIdleConnections(boost::asio::io_context& io, std::vector<boost::asio::ip::tcp::socket>& held,
                         unsigned short port) {
  for (int i = 0; i < 100; ++i) {
    held.emplace_back(io);
    held.back().connect({boost::asio::ip::make_address("127.0.0.1"), port});
  }
  const auto open = [&] { return std::count_if(held.begin(), held.end(), StillOpen); };
  for (int i = 0; i < 200 && open() != Limits{}.connections; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return open();
}

TEST_F(Service, ConnectionsPastTheCapMakeRoomAndTheTokenIsNotStarved) {
  boost::asio::io_context io;
  std::vector<boost::asio::ip::tcp::socket> held;
  EXPECT_EQ(HoldIdleConnections(io, held, port_), Limits{}.connections);
  // The window's own token calls go on.
  app::App app;
  EXPECT_EQ(json::parse(app.GetCerts())["status"], "success");
}

// Idle connections, reopened as soon as they are closed, cannot keep a web page out. The peer
// fills the cap first; then, while it reopens every connection the server closes, a page is
// served within a few tries: each connection of the page is the newest, and sends its request
// before the peer's reopening makes it the oldest one left idle, unless the page's thread is
// kept off the processor meanwhile (as a loaded machine may), which only costs it a try.
TEST_F(Service, IdlePeersCannotLockWebPagesOut) {
  namespace net = boost::asio;
  net::io_context io;
  std::vector<net::ip::tcp::socket> held;
  ASSERT_EQ(HoldIdleConnections(io, held, port_), Limits{}.connections);

  std::atomic<bool> attacking = true;
  std::atomic<int> reopened = 0;
  std::thread attacker([&] {
    while (attacking) {
      for (auto& socket : held) {
        if (StillOpen(socket)) continue;
        boost::system::error_code ec;
        socket.close(ec);
        socket.connect({net::ip::make_address("127.0.0.1"), port_}, ec);
        ++reopened;
      }
    }
  });
  // The server goes on closing the peer's connections to make room for its new ones.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (reopened < 200 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  int tries = 0;
  std::string reply;
  while (tries < 5 && reply.empty()) {
    ++tries;
    try {
      reply = test::Exchange(port_, R"({"type":"x"})").text;
    } catch (const std::exception&) {
    }
  }
  attacking = false;
  attacker.join();
  EXPECT_EQ(reply, R"({"status":"error","message":"unknown type."})") << tries << " tries";
  EXPECT_GE(reopened, 200);
}

// TLS 1.2 offers the AEAD suites alone, and the server's order decides in both versions: a
// client with CBC suites alone is refused, one that puts ChaCha20 first gets AES-128-GCM.
TEST_F(Service, TlsOffersAeadSuitesAloneInTheServersOrder) {
  const struct {
    int version;
    const char* offered;
    const char* agreed;  // empty: the handshake fails
  } cases[] = {
      {TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA", ""},
      {TLS1_2_VERSION, "ECDHE-ECDSA-AES256-SHA", ""},
      {TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA256", ""},
      {TLS1_2_VERSION, "ECDHE-ECDSA-AES256-SHA384", ""},
      {TLS1_2_VERSION, "ECDHE-ECDSA-AES256-GCM-SHA384", "ECDHE-ECDSA-AES256-GCM-SHA384"},
      {TLS1_2_VERSION, "ECDHE-ECDSA-CHACHA20-POLY1305", "ECDHE-ECDSA-CHACHA20-POLY1305"},
      {TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256",
       "ECDHE-ECDSA-AES128-GCM-SHA256"},
      {TLS1_3_VERSION, "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256",
       "TLS_AES_128_GCM_SHA256"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offered);
    const auto answer = test::ExchangeOverTls(port_, certificate_.first, R"({"type":"x"})", test::kAllowedOrigin,
                                              [&](SSL_CTX* client) {
                                                SSL_CTX_set_min_proto_version(client, c.version);
                                                SSL_CTX_set_max_proto_version(client, c.version);
                                                ASSERT_EQ(c.version == TLS1_3_VERSION
                                                              ? SSL_CTX_set_ciphersuites(client, c.offered)
                                                              : SSL_CTX_set_cipher_list(client, c.offered),
                                                          1);
                                              });
    EXPECT_EQ(answer.suite, c.agreed);
    EXPECT_EQ(answer.status, *c.agreed != '\0' ? 101u : 0u);
  }
}

// Records the size of the ClientHello a client sends.
void RecordHelloSize(int written, int, int type, const void* message, std::size_t size, SSL*, void* hello) {
  if (written != 0 && type == SSL3_RT_HANDSHAKE && size > 0 &&
      *static_cast<const unsigned char*>(message) == SSL3_MT_CLIENT_HELLO) {
    *static_cast<std::size_t*>(hello) = size;
  }
}

// A ClientHello larger than a TLS record (browsers with many extensions and post-quantum key
// shares send such) comes in several records: it is taken for TLS all the same, and served.
TEST_F(Service, ClientHellosOfSeveralRecordsAreServed) {
  constexpr std::size_t kRecord = 16384;
  const struct {
    std::size_t protocols;  // ALPN names of 250 bytes, which the service, choosing none, passes over
    std::size_t records;    // of the ClientHello at least
  } cases[] = {{0, 1}, {70, 2}, {250, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocols);
    std::string alpn;
    for (std::size_t i = 0; i < c.protocols; ++i) alpn += char(250) + std::string(250, static_cast<char>('a' + i % 26));
    std::size_t hello = 0;
    const auto answer = test::ExchangeOverTls(port_, certificate_.first, R"({"type":"x"})", test::kAllowedOrigin,
                                              [&](SSL_CTX* client) {
                                                if (!alpn.empty()) {
                                                  SSL_CTX_set_alpn_protos(client, reinterpret_cast<const unsigned char*>(alpn.data()),
                                                                          static_cast<unsigned>(alpn.size()));
                                                }
                                                SSL_CTX_set_msg_callback(client, RecordHelloSize);
                                                SSL_CTX_set_msg_callback_arg(client, &hello);
                                              });
    EXPECT_GT(hello, (c.records - 1) * kRecord);
    EXPECT_FALSE(answer.suite.empty());
    EXPECT_EQ(answer.status, 101u);
    EXPECT_EQ(answer.reply, R"({"status":"error","message":"unknown type."})");
  }
}

// What a client as `user` (empty: this process's) meets at host:port, as a Python program run
// by itself: "HTTP/1.1 101" and "TLS" when it is served, "closed" when the connection closes
// before anything comes back.
std::string ProbeAs(const std::string& user, const std::string& host, unsigned short port, const std::string& scheme) {
  static constexpr char kProbe[] = R"(import socket, ssl, sys
host, port, scheme = sys.argv[1], int(sys.argv[2]), sys.argv[3]
sock = socket.create_connection((host, port))
try:
    if scheme == "wss":
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        sock = context.wrap_socket(sock)
        print("TLS")
    else:
        sock.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                     b"Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                     b"Origin: https://allowed.orvel.test\r\n\r\n")
        print(sock.recv(12).decode() or "closed")
except (ConnectionError, ssl.SSLError):
    print("closed")
)";
  std::vector<std::string> argv;
  if (!user.empty()) argv = {"setpriv", "--reuid=" + user, "--regid=" + user, "--clear-groups"};
  argv.insert(argv.end(), {"/usr/bin/python3", "-c", kProbe, host, std::to_string(port), scheme});
  const auto run = RunProgram(argv, {.mergeStderr = true});
  return run.status ? run.output : run.status.error().message + ": " + run.output;
}

// Loopback TCP is open to every account on the machine: another user's program is closed
// before any handshake, on either scheme and either address family, while this user's are
// served. A peer of a listener on "::" may hold an IPv4 socket or an IPv6 one (v4-mapped).
TEST_F(Service, ConnectionsOfAnotherUserAreClosedBeforeAnyHandshake) {
  const struct {
    const char* listen;
    const char* connect;
  } addresses[] = {{"127.0.0.1", "127.0.0.1"}, {"[::1]", "::1"}, {"[::]", "127.0.0.1"}, {"[::]", "::ffff:127.0.0.1"}};
  int refused = 0;
  for (const auto& a : addresses) {
    Start(api_, a.listen);
    for (const std::string scheme : {"ws", "wss"}) {
      SCOPED_TRACE(std::string(a.connect) + " " + scheme);
      EXPECT_EQ(ProbeAs("", a.connect, port_, scheme), scheme == "ws" ? "HTTP/1.1 101\n" : "TLS\n");
      EXPECT_EQ(ProbeAs("65534", a.connect, port_, scheme), "closed\n");
      ++refused;
    }
  }
  WaitForLog("its socket belongs to user 65534", refused);
  EXPECT_NE(Log().find("ws: refused a connection from 127.0.0.1 port "), std::string::npos);
  EXPECT_NE(Log().find("ws: refused a connection from ::1 port "), std::string::npos);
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
