#include "utils/pki.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <numeric>

#include "certs/ca.h"
#include "support/files.h"
#include "support/memory.h"
#include "support/servers.h"
#include "support/softhsm.h"
#include "support/temp_home.h"
#include "utils/base64.h"
#include "utils/ocsp.h"

namespace orvel::pki {
namespace {

namespace fs = std::filesystem;

Bytes Der(::X509* cert) {
  unsigned char* der = nullptr;
  const int len = i2d_X509(cert, &der);
  Bytes out(der, der + len);
  OPENSSL_free(der);
  return out;
}

// The DER certificates of a chain file, in file order.
std::vector<Bytes> ChainFile(const fs::path& file) {
  std::vector<Bytes> out;
  FILE* f = std::fopen(file.c_str(), "r");
  while (::X509* c = PEM_read_X509(f, nullptr, nullptr, nullptr)) {
    out.push_back(Der(c));
    X509_free(c);
  }
  std::fclose(f);
  return out;
}

TEST(IssuerChains, HoldsTheDeployedShapeKeyedBySubjectKeyIdentifier) {
  const auto& table = certs::IssuerChains();
  // The deployed six, and the test's own: a revoked authority, one that names no revocation
  // source, and an EC one that answers by OCSP alone.
  ASSERT_EQ(table.size(), 9u);
  std::multiset<size_t> lengths;
  for (const auto& [key, chain] : table) {
    EXPECT_EQ(key.size(), 40u);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
    lengths.insert(chain.size());
  }
  EXPECT_EQ(lengths, (std::multiset<size_t>{2, 2, 2, 2, 3, 3, 3, 3, 4}));

  const auto ia5 = ChainFile(test::PkiDir() / "chains" / "entry5-ia5.pem");
  const CertPtr first = ParseDerCertificate(ia5.front());
  const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(first.get());
  const std::string key = ToHex(ByteView(ASN1_STRING_get0_data(ski), ASN1_STRING_length(ski)));
  const auto& chain = certs::FindIssuerChain(key);
  ASSERT_EQ(chain.size(), 4u);
  for (size_t i = 0; i < chain.size(); ++i) EXPECT_EQ(*Base64Decode(chain[i]), ia5[i]);

  // Exact text only.
  std::string upper = key;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_TRUE(certs::FindIssuerChain(upper).empty());
  EXPECT_TRUE(certs::FindIssuerChain(key.substr(0, 2) + ":" + key.substr(2)).empty());
}

class ChainAndCrl : public ::testing::Test {
 protected:
  static Bytes Cert(const std::string& user) { return test::User(user).certificateDer; }
};

TEST_F(ChainAndCrl, ChainIsTheCertificateThenItsIssuersTableEntry) {
  const std::map<std::string, size_t> lengths = {{"alice", 4}, {"bob", 5}, {"carol", 3}, {"dave", 1}, {"noaki", 1}};
  for (const auto& [user, length] : lengths) {
    auto chains = VerifyChain(Cert(user));
    ASSERT_TRUE(chains) << user;
    ASSERT_EQ(chains->size(), 1u);
    const Chain& chain = chains->front();
    ASSERT_EQ(chain.size(), length) << user;
    EXPECT_EQ(Der(chain[0].get()), Cert(user));
  }
  auto alice = VerifyChain(Cert("alice"));
  const auto entry = ChainFile(test::PkiDir() / "chains" / "entry1-ia1.pem");
  for (size_t i = 0; i < entry.size(); ++i) EXPECT_EQ(Der(alice->front()[i + 1].get()), entry[i]);

  EXPECT_EQ(VerifyChain(ToBytes("junk")).error().message, "certificate parsing failed");
  EXPECT_EQ(VerifyCRL(ToBytes("junk"), Clock::now()).error().message, "certificate parsing failed");
  EXPECT_EQ(Verify(Bytes{}, Clock::now()).error().message, "certificate parsing failed");
}

TEST_F(ChainAndCrl, RevocationCheckAnswersEachCase) {
  const struct {
    const char* user;
    const char* message;  // null: passes
  } cases[] = {
      {"alice", nullptr},
      {"bob", nullptr},                                    // four-certificate chain
      {"carol", nullptr},                                  // issued by A directly
      {"pemcrl", nullptr},                                 // CRL in PEM form
      {"redirectcrl", nullptr},                            // 302, then 200
      {"dave", "гэрчилгээжүүлэх байгууллага олдсонгүй"},   // B has no entry
      {"noaki", "гэрчилгээжүүлэх байгууллага олдсонгүй"},  // no Authority Key Identifier
      {"nocdp", "дэмжихгүй тоон гэрчилгээг дэмжихгүй"},
      {"missingcrl", "failed to retrieve CRL"},
      {"garbagecrl", "crl parse failed"},
      {"wrongkeycrl", "crl verify failed"},
      {"stalecrl", "crl хүчинтэй хугацаа дууссан байна"},
      {"nonextcrl", "crl хүчинтэй хугацаа дууссан байна"},
      {"revoked", "таны гэрчилгээ хүчингүй болсон байна"},
      // Its issuing authority's serial is on the root's CRL.
      {"underrevokedca", "гэрчилгээ олгогч байгууллагын гэрчилгээ хүчингүй болсон байна"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    testing::internal::CaptureStdout();
    const auto result = Verify(Cert(c.user), Clock::now());
    const std::string out = testing::internal::GetCapturedStdout();
    if (c.message == nullptr) {
      ASSERT_TRUE(result) << result.error().message;
      const Chain& chain = result->chains.front();
      EXPECT_EQ(chain.size(), VerifyChain(Cert(c.user))->front().size());
      // One CRL for each certificate but the root, each from the certificate's issuer.
      ASSERT_EQ(result->revocations.crls.size(), chain.size() - 1);
      for (size_t i = 0; i < result->revocations.crls.size(); ++i) {
        ASSERT_TRUE(result->revocations.crls[i] && result->revocations.crls[i]->parsed);
        EXPECT_EQ(X509_NAME_cmp(X509_CRL_get_issuer(result->revocations.crls[i]->parsed.get()), X509_get_issuer_name(chain[i].get())),
                  0);
      }
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message, c.message);
    }
    if (std::string_view(c.user) == "wrongkeycrl") {
      EXPECT_TRUE(out.starts_with("signature invalid.\n")) << out;
      EXPECT_GT(std::count(out.begin(), out.end(), '\n'), 1);
    }
  }
}

TEST_F(ChainAndCrl, OnlyTheFirstDistributionPointIsAsked) {
  // Its first point refuses connections; the second would answer.
  const auto result = VerifyCRL(Cert("twodp"), Clock::now());
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message.find("http://127.0.0.1:9/crl/unreachable.crl"), std::string::npos)
      << result.error().message;
  EXPECT_NE(result.error().message.find("onnect"), std::string::npos) << result.error().message;
}

TEST_F(ChainAndCrl, StalledDownloadEndsAtTheTimeLimit) {
  const auto started = std::chrono::steady_clock::now();
  CrlFetcher fetcher(http::Limits{std::chrono::seconds(1), std::chrono::seconds(1)});
  const auto result = VerifyCRL(Cert("stallcrl"), Clock::now(), fetcher);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message.find("timed out"), std::string::npos) << result.error().message;
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

// Certificates whose status an OCSP responder tells (the test PKI's EC authority answers by OCSP
// alone; two of ia1's users name a responder too), each way the responder may answer. What the
// check used comes back: the answers, and a CRL only where the responder gave none.
TEST_F(ChainAndCrl, OcspRespondersAnswerFirstAndFailClosed) {
  using namespace std::chrono_literals;
  const struct {
    const char* user;
    const char* message;  // null: passes
    size_t answers;       // OCSP answers used: its own, and its issuing authority's where it has one
    size_t crls;
  } cases[] = {
      {"ecp256", nullptr, 2, 0},
      {"ecp384", nullptr, 2, 0},
      {"ecrsa", nullptr, 2, 0},
      {"ocspdelegated", nullptr, 2, 0},  // a responder ecia made for OCSP signing
      {"ocspnononce", nullptr, 2, 0},    // an answer made ahead, without the question's nonce
      {"ocsponly", nullptr, 1, 2},       // ia1's responder; a's and the root's CRLs above it
      {"ocspandcrl", nullptr, 1, 2},
      {"ocspgonecrl", nullptr, 0, 3},  // its responder is gone: its CRL answers
      {"ecrevoked", "таны гэрчилгээ хүчингүй болсон байна"},
      {"ecunknown", "ocsp: гэрчилгээний төлөв тодорхойгүй"},
      {"ocspnopurpose", "ocsp verify failed"},  // ecia's certificate, but not for OCSP signing
      {"ocspforeign", "ocsp verify failed"},    // for OCSP signing, by another authority
      {"ocspexpired", "ocsp хариу хүчинтэй хугацаа дууссан байна"},
      {"ocspnonce", "ocsp nonce mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    const auto result = Verify(Cert(c.user), Clock::now());
    if (c.message == nullptr) {
      ASSERT_TRUE(result) << result.error().message;
      EXPECT_EQ(result->revocations.ocsps.size(), c.answers);
      EXPECT_EQ(result->revocations.crls.size(), c.crls);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message, c.message);
    }
  }
  // A responder that never answers fails the check at the time limit, as a CRL server does.
  OcspFetcher quick(http::Limits{1s, 1s, OcspFetcher::kMaxAnswerBytes});
  const auto started = std::chrono::steady_clock::now();
  const auto silent = Verify(Cert("ocspsilent"), Clock::now(), CrlFetcher::Shared(), quick);
  ASSERT_FALSE(silent);
  EXPECT_NE(silent.error().message.find("timed out"), std::string::npos) << silent.error().message;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

// An answer in force serves every check until its next update: the responder is asked once,
// however many check, and when asked ahead (while the prompt shows), not again after.
TEST_F(ChainAndCrl, OcspAnswersAreKeptUntilTheirNextUpdate) {
  OcspFetcher fetcher;
  const CertPtr cert = ParseDerCertificate(Cert("ecp256"));
  const Chain chain = std::move(VerifyChain(Cert("ecp256"))->front());
  const std::string responder = OcspResponder(cert.get());
  ASSERT_EQ(responder.substr(responder.rfind('/')), "/ecp256");
  fetcher.Prefetch(responder, cert.get(), chain[1].get());
  std::vector<std::future<Result<Verified>>> checks;
  for (int i = 0; i < 4; ++i) {
    checks.push_back(std::async(std::launch::async, [&] { return Verify(Cert("ecp256"), Clock::now(), CrlFetcher::Shared(), fetcher); }));
  }
  std::shared_ptr<const OcspResponse> first;
  for (auto& check : checks) {
    auto verified = check.get();
    ASSERT_TRUE(verified) << verified.error().message;
    if (!first) first = verified->revocations.ocsps.front();
    EXPECT_EQ(verified->revocations.ocsps.front(), first);  // the one answer, shared
  }
  EXPECT_EQ(first->Judge(cert.get(), chain[1].get(), std::time(nullptr)), OcspAnswer::Good);
  // Judged later than its next update, it is out of force; a revocation after a moment it is
  // asked about leaves that moment good.
  EXPECT_EQ(first->Judge(cert.get(), chain[1].get(), std::time(nullptr) + 2 * 3600), OcspAnswer::NotInForce);
  EXPECT_EQ(first->Judge(chain[1].get(), chain[2].get(), std::time(nullptr)), OcspAnswer::NotAbout);
}

TEST(CrlFetching, RefusesOtherSchemes) {
  CrlFetcher fetcher;
  for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/crl", "gopher://127.0.0.1/"}) {
    const auto result = fetcher.Fetch(url, Clock::now());
    ASSERT_FALSE(result) << url;
    EXPECT_NE(result.error().message.find("rotocol"), std::string::npos) << result.error().message;
  }
}

// A certificate issued on the spot, whose distribution point is on a CRL server of the test's
// own. Its serial number is on the issuing authority's fresh CRL and not on its empty one.
class DistributionPoint : public ::testing::Test {
 protected:
  static constexpr char kPath[] = "/crl/issued.crl";
  static Bytes Certificate(const test::CrlServer& server) {
    return test::IssueUserCertificate("ia1", "alice", 0x1234567, server.Url(kPath));
  }
};

TEST_F(DistributionPoint, EveryAnswerOfTheServerEndsAsItShould) {
  using namespace std::chrono_literals;
  using json = nlohmann::json;
  test::CrlServer server;
  const Bytes cert = Certificate(server);
  CrlFetcher fetcher(http::Limits{1s, 2s, 64 * 1024});
  const std::string tooLarge = "the answer is larger than 65536 bytes";
  const json empty = {{"file", "crls/ia1-empty.der"}};
  const json datedOnly = {{"file", "crls/ia1-empty.der"}, {"validators", "last-modified"}};
  // One distribution point answering in turn: what one answer left in the cache meets the next.
  const struct {
    const char* what;
    json route;
    int status;           // what the server's log says it answered; 0: not looked at
    const char* asked;    // the conditional header the request carried, if any
    const char* message;  // a part of the check's error; none: the certificate passes
  } steps[] = {
      {"a first CRL", empty, 200, nullptr, nullptr},
      {"unchanged: the kept CRL is used", empty, 304, "if_none_match", nullptr},
      {"changed: the new CRL is used", {{"file", "crls/ia1-fresh.der"}}, 200, "if_none_match",
       "таны гэрчилгээ хүчингүй болсон байна"},
      {"not found", {{"missing", true}}, 404, "if_none_match", "failed to retrieve CRL"},
      {"past its next update", {{"file", "crls/ia1-stale.der"}}, 200, "if_none_match",
       "crl хүчинтэй хугацаа дууссан байна"},
      {"signed by another key", {{"file", "crls/ia1-wrongkey.der"}}, 200, "if_none_match", "crl verify failed"},
      {"not a CRL, which leaves nothing kept", {{"garbage", true}}, 200, "if_none_match", "crl parse failed"},
      {"a server that sends only Last-Modified", datedOnly, 200, nullptr, nullptr},
      {"unchanged by its date", datedOnly, 304, "if_modified_since", nullptr},
      // The server logs these once the client has gone: its log is not read after them.
      {"larger than the limit, announced", {{"declared", 1 << 30}}, 0, nullptr, tooLarge.c_str()},
      {"larger than the limit, streamed", {{"endless", true}}, 0, nullptr, tooLarge.c_str()},
      {"no answer within the time limit", {{"stall", true}}, 0, nullptr, "timed out"},
  };
  size_t asked = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    server.SetRoute(kPath, step.route);
    testing::internal::CaptureStdout();
    const auto result = VerifyCRL(cert, Clock::now(), fetcher);
    testing::internal::GetCapturedStdout();
    if (step.message == nullptr) {
      EXPECT_TRUE(result) << result.error().message;
    } else {
      ASSERT_FALSE(result);
      EXPECT_NE(result.error().message.find(step.message), std::string::npos) << result.error().message;
    }
    if (step.status == 0) continue;
    const json log = server.Log(kPath);
    ASSERT_EQ(log.size(), ++asked);  // every check asks the server
    EXPECT_EQ(log.back()["status"], step.status);
    for (const char* header : {"if_none_match", "if_modified_since"}) {
      if (step.asked != nullptr && std::string_view(header) == step.asked) {
        EXPECT_TRUE(log.back()[header].is_string()) << header;
      } else if (step.asked == nullptr || std::string_view(step.asked) == "if_modified_since") {
        EXPECT_TRUE(log.back()[header].is_null()) << header;
      }
    }
  }
}

// Distribution points that stream without end, one or several at once: every download stops,
// and all of them together never held more than the built-in limit. A body that grew on its own
// up to the limit, by doubling, would hold one and a half times the limit per download as it
// last grew.
TEST_F(DistributionPoint, EndlessAnswersTogetherStayWithinTheBuiltInLimit) {
  const std::string tooLarge = "larger than " + std::to_string(ORVEL_CRL_MAX_BYTES) + " bytes";
  const std::string overBudget = "the downloads under way would together hold more than " +
                                 std::to_string(ORVEL_CRL_MAX_BYTES) + " bytes";
  for (const size_t count : {1, 2}) {
    SCOPED_TRACE(std::to_string(count) + " at once");
    std::vector<std::unique_ptr<test::CrlServer>> servers;
    for (size_t i = 0; i < count; ++i) {
      servers.push_back(std::make_unique<test::CrlServer>());
      servers.back()->SetRoute(kPath, {{"endless", true}});
    }
    CrlFetcher fetcher;
    const test::PeakMemory memory;
    const auto since = Clock::now();
    for (const auto& server : servers) fetcher.Prefetch(server->Url(kPath));
    for (const auto& server : servers) {
      const auto result = fetcher.Fetch(server->Url(kPath), since);
      ASSERT_FALSE(result);
      const std::string& message = result.error().message;
      EXPECT_TRUE(message.find(tooLarge) != std::string::npos || message.find(overBudget) != std::string::npos)
          << message;
    }
    EXPECT_LE(memory.Growth(), ORVEL_CRL_MAX_BYTES * 6 / 5) << memory.Growth() / 1024 << " KiB";
  }
}

// Each answer takes its room from the budget its fetcher was given, and fails without it: one
// that announces its length takes its size once; one that does not arrives in blocks, and takes
// its size again while they are joined. Room that another transfer holds is not there to take.
// The distribution point is fetched alone (a whole check would fetch the issuer's CRL beside it,
// from the same budget), and what arrives is the CRL byte for byte.
TEST_F(DistributionPoint, AnswersTakeTheirRoomFromTheBudgetTheyShare) {
  test::CrlServer server;
  std::vector<long> revoked(60'000);
  std::iota(revoked.begin(), revoked.end(), 1);
  const Bytes crl = test::IssueCrl("ia1", revoked);
  const std::uint64_t size = crl.size();
  ASSERT_GT(size, 1u << 20);  // more than the largest block
  const test::TempHome folder;
  const fs::path file = folder.path() / "large.crl";
  test::WriteFile(file, ToString(crl));

  const struct {
    const char* what;
    bool announced;
    std::uint64_t budget;
    std::uint64_t heldElsewhere;
    bool fits;
  } cases[] = {
      {"announced, in room of its size", true, size, 0, true},
      {"announced, with a byte of that room held elsewhere", true, size, 1, false},
      {"unannounced, in room of twice its size and a block", false, 2 * size + (1 << 20), 0, true},
      {"unannounced, in room for its blocks but not their joining", false, size + (1 << 20), 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server.SetRoute(kPath, {{"file", file.string()}, {"unannounced", !c.announced}});
    http::DownloadBudget budget(c.budget);
    ASSERT_TRUE(budget.Take(c.heldElsewhere));
    {
      CrlFetcher fetcher(http::Limits{.budget = &budget});
      const auto result = fetcher.Fetch(server.Url(kPath), Clock::now());
      if (c.fits) {
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_TRUE((*result)->der == crl);
      } else {
        ASSERT_FALSE(result);
        EXPECT_NE(result.error().message.find("the downloads under way would together hold more than "),
                  std::string::npos)
            << result.error().message;
      }
    }
    // What the transfer took went back when it ended.
    budget.Give(c.heldElsewhere);
    EXPECT_TRUE(budget.Take(c.budget));
  }
}

TEST_F(DistributionPoint, AFetchCountsForTheChecksThatBeganBeforeIt) {
  test::CrlServer server;
  server.SetRoute(kPath, {{"file", "crls/ia1-empty.der"}});
  const Bytes cert = Certificate(server);
  CrlFetcher fetcher;
  const auto promptShown = Clock::now();
  fetcher.Prefetch(server.Url(kPath));  // as the prompt lists the certificates
  ASSERT_TRUE(server.WaitForRequests(kPath, 1));  // while the person types
  ASSERT_TRUE(VerifyCRL(cert, promptShown, fetcher));
  EXPECT_EQ(server.Log(kPath).size(), 1u);  // the check took that fetch

  // A check that began after it asks again, and is told nothing changed.
  ASSERT_TRUE(VerifyCRL(cert, Clock::now(), fetcher));
  const auto log = server.Log(kPath);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1]["status"], 304);
}

// A kept CRL remembers the issuer it verified under; a certificate of another authority that
// names the same distribution point still has it checked against its own issuer's key.
TEST_F(DistributionPoint, AKeptCrlVerifiesOnlyForItsOwnIssuer) {
  test::CrlServer server;
  server.SetRoute(kPath, {{"file", "crls/ia1-empty.der"}});
  const Bytes ours = Certificate(server);
  const Bytes other = test::IssueUserCertificate("ia2", "bob", 0x7654321, server.Url(kPath));
  CrlFetcher fetcher;
  testing::internal::CaptureStdout();
  const struct {
    const Bytes& cert;
    bool passes;
  } checks[] = {{ours, true}, {other, false}, {ours, true}, {other, false}};
  for (const auto& check : checks) {
    const auto result = VerifyCRL(check.cert, Clock::now(), fetcher);
    EXPECT_EQ(result.has_value(), check.passes);
    if (!result) {
      EXPECT_EQ(result.error().message, "crl verify failed");
    }
  }
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(server.Log(kPath).back()["status"], 304);  // the same kept CRL each time
}

TEST_F(DistributionPoint, ChecksAwaitTheFetchUnderWay) {
  test::CrlServer far(0.5);  // every answer half a second away
  far.SetRoute(kPath, {{"file", "crls/ia1-empty.der"}});
  const Bytes cert = Certificate(far);
  CrlFetcher fetcher;
  const auto promptShown = Clock::now();
  fetcher.Prefetch(far.Url(kPath));
  std::vector<std::future<Result<Revocations>>> checks;
  for (int i = 0; i < 4; ++i) {
    checks.push_back(std::async(std::launch::async, [&] { return VerifyCRL(cert, promptShown, fetcher); }));
  }
  for (auto& check : checks) EXPECT_TRUE(check.get());
  EXPECT_EQ(far.Log(kPath).size(), 1u);
}

// Every way an issuer's CRL can fail refuses the chain, in the issuer's words. The chain's
// second certificate is issued on the spot by ia1, naming a distribution point on the test's
// server; above it, ia1's own chain. The first names no distribution point, and so needs no CRL
// (the check asks only who signed each CRL, not who issued the certificate).
TEST_F(DistributionPoint, AnIssuersCrlIsCheckedAsTheCertificatesIs) {
  test::CrlServer server;
  Chain chain;
  chain.push_back(ParseDerCertificate(test::User("nocdp").certificateDer));
  chain.push_back(ParseDerCertificate(Certificate(server)));  // serial 0x1234567: on ia1's fresh CRL
  Chain above = std::move(VerifyChain(test::User("alice").certificateDer)->front());
  for (size_t i = 1; i < above.size(); ++i) chain.push_back(std::move(above[i]));  // ia1, a, root
  const RevokedTexts texts{"the certificate", "an issuer"};
  const struct {
    const char* file;  // what the issued certificate's distribution point serves
    const char* message;  // none: passes
  } cases[] = {
      {"crls/ia1-empty.der", nullptr},
      {"crls/ia1-fresh.der", "an issuer"},
      {"crls/ia1-stale.der", "crl хүчинтэй хугацаа дууссан байна"},
      {"crls/ia1-wrongkey.der", "crl verify failed"},
      {nullptr, "failed to retrieve CRL"},
  };
  CrlFetcher fetcher;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file ? c.file : "missing");
    server.SetRoute(kPath, c.file ? nlohmann::json{{"file", c.file}} : nlohmann::json{{"missing", true}});
    testing::internal::CaptureStdout();
    const auto result = CheckChainRevocation(chain, Clock::now(), texts, fetcher);
    testing::internal::GetCapturedStdout();
    if (c.message == nullptr) {
      ASSERT_TRUE(result) << result.error().message;
      EXPECT_EQ(result->crls.size(), 3u);  // the issued one's, ia1's and a's: none for nocdp or the root
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message, c.message);
    }
  }
}

// The build-time generator refuses chain files that break the rules.
class IssuerTableGenerator : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/orvel-chains-XXXXXX";
    dir_ = ::mkdtemp(pattern);
  }
  void TearDown() override { fs::remove_all(dir_); }
  void WriteChain(const std::string& name, const std::vector<std::string>& certs) {
    std::ofstream out(dir_ / name);
    for (const auto& c : certs) {
      std::ifstream in(test::PkiDir() / "ca" / (c + ".cert.pem"));
      out << in.rdbuf();
    }
  }
  std::pair<int, std::string> Run() {
    const auto out =
        test::RunCommand(std::string(ORVEL_GEN_ISSUER_TABLE) + " " + dir_.string() + " " + (dir_ / "out.inc").string());
    return {out.status, out.text};
  }
  fs::path dir_;
};

TEST_F(IssuerTableGenerator, AcceptsGoodChainsAndRefusesBrokenOnes) {
  WriteChain("good.pem", {"ia5", "c", "b", "root"});
  EXPECT_EQ(Run().first, 0);

  const struct {
    std::vector<std::string> chain;
    const char* says;
  } broken[] = {
      {{"ia5", "b", "root"}, "is not the Subject Key Identifier of certificate 2"},
      {{"ia1", "a"}, "is not a self-signed root"},
      {{}, "holds no certificate"},
  };
  for (const auto& b : broken) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    WriteChain("broken.pem", b.chain);
    const auto [status, out] = Run();
    EXPECT_EQ(status, 1);
    EXPECT_NE(out.find(b.says), std::string::npos) << out;
  }
  fs::remove_all(dir_);
  fs::create_directories(dir_);
  WriteChain("one.pem", {"ia1", "a", "root"});
  WriteChain("two.pem", {"ia1", "a", "root"});
  const auto [duplicateStatus, duplicateOut] = Run();
  EXPECT_EQ(duplicateStatus, 1);
  EXPECT_NE(duplicateOut.find("already has an entry"), std::string::npos) << duplicateOut;
}

TEST_F(IssuerTableGenerator, RepositoryDefaultChainsHaveTheDeployedShape) {
  const fs::path repo = fs::path(ORVEL_SOURCE_DIR) / "src/certs/ca/chains";
  const struct {
    const char* file;
    size_t length;
    const char* notBefore;
    const char* notAfter;
  } entries[] = {
      {"entry1-ia1.pem", 3, "20210404", "20260131"}, {"entry2-ia2.pem", 3, "20240813", "20310130"},
      {"entry3-ia3.pem", 3, "20210205", "20260131"}, {"entry4-ia4.pem", 3, "20240126", "20301231"},
      {"entry5-ia5.pem", 4, "20240124", "20290122"}, {"entry6-a.pem", 2, "20210201", "20260201"},
  };
  for (const auto& e : entries) {
    const auto chain = ChainFile(repo / e.file);
    ASSERT_EQ(chain.size(), e.length) << e.file;
    const CertPtr first = ParseDerCertificate(chain.front());
    std::tm from{}, to{};
    ASN1_TIME_to_tm(X509_get0_notBefore(first.get()), &from);
    ASN1_TIME_to_tm(X509_get0_notAfter(first.get()), &to);
    char a[16], b[16];
    std::strftime(a, sizeof a, "%Y%m%d", &from);
    std::strftime(b, sizeof b, "%Y%m%d", &to);
    EXPECT_STREQ(a, e.notBefore) << e.file;
    EXPECT_STREQ(b, e.notAfter) << e.file;
  }
  // Public certificates only.
  for (const auto& f : fs::directory_iterator(repo)) {
    std::ifstream in(f.path());
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find("PRIVATE KEY"), std::string::npos) << f.path();
  }
}

}  // namespace
}  // namespace orvel::pki
