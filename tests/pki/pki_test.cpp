#include "utils/pki.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include "certs/ca.h"
#include "support/files.h"
#include "support/softhsm.h"
#include "utils/base64.h"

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
  ASSERT_EQ(table.size(), 6u);
  std::multiset<size_t> lengths;
  for (const auto& [key, chain] : table) {
    EXPECT_EQ(key.size(), 40u);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
    lengths.insert(chain.size());
  }
  EXPECT_EQ(lengths, (std::multiset<size_t>{2, 3, 3, 3, 3, 4}));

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
  EXPECT_EQ(VerifyCRL(ToBytes("junk")).error().message, "certificate parsing failed");
  EXPECT_EQ(Verify(Bytes{}).error().message, "certificate parsing failed");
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    testing::internal::CaptureStdout();
    const auto result = Verify(Cert(c.user));
    const std::string out = testing::internal::GetCapturedStdout();
    if (c.message == nullptr) {
      ASSERT_TRUE(result) << result.error().message;
      EXPECT_EQ(result->front().size(), VerifyChain(Cert(c.user))->front().size());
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
  const auto result = VerifyCRL(Cert("twodp"));
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message.find("http://127.0.0.1:9/crl/unreachable.crl"), std::string::npos)
      << result.error().message;
  EXPECT_NE(result.error().message.find("onnect"), std::string::npos) << result.error().message;
}

TEST_F(ChainAndCrl, StalledDownloadEndsAtTheTimeLimit) {
  const auto started = std::chrono::steady_clock::now();
  const auto result = VerifyCRL(Cert("stallcrl"), DownloadLimits{std::chrono::seconds(1), std::chrono::seconds(1)});
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message.find("timed out"), std::string::npos) << result.error().message;
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

TEST(DownloadCrl, RefusesOtherSchemes) {
  for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/crl", "gopher://127.0.0.1/"}) {
    const auto result = DownloadCrl(url);
    ASSERT_FALSE(result) << url;
    EXPECT_NE(result.error().message.find("rotocol"), std::string::npos) << result.error().message;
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
