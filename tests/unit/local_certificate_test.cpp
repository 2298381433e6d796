#include "server/ws/local_certificate.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "logger/logger.h"
#include "support/files.h"
#include "support/loopback_certificate.h"
#include "support/temp_home.h"
#include "utils/x509.h"

namespace orvel::ws {
namespace {

namespace fs = std::filesystem;

unsigned Mode(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

CertPtr ReadCertificate(const fs::path& path) {
  const std::string pem = test::ReadFile(path);
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  CertPtr certificate(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return certificate;
}

bool KeyFits(const LocalCertificate& made) {
  CertPtr certificate = ReadCertificate(made.certificatePath);
  const std::string pem = test::ReadFile(made.keyPath);
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  const bool fits = certificate && key && X509_check_private_key(certificate.get(), key) == 1;
  EVP_PKEY_free(key);
  return fits;
}

test::CommandOutput Openssl(const std::string& arguments) {
  return test::RunCommand("openssl " + arguments);
}

// The folder of a scratch HOME, with ConfigDirectory's answer for it.
class LocalCertificateTest : public testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("XDG_CONFIG_HOME");
    folder = home.path() / ".config/orvel-client";
  }

  LocalCertificate Ensure() {
    auto made = EnsureLocalCertificate(folder.string());
    EXPECT_TRUE(made) << made.error().message;
    return made.value_or(LocalCertificate{});
  }

  // A certificate and key of openssl's making in the folder, in the program's shape unless
  // `extensions` says otherwise, valid for `days` from now.
  void PlaceOpensslCertificate(int days, const std::string& subject = "/CN=ORVEL Client loopback test",
                               const std::string& extensions = test::kLoopbackExtensions) {
    fs::create_directories(folder);
    const auto made = test::PlaceOpensslCertificate((folder / "loopback-certificate.pem").string(),
                                                    (folder / "loopback-key.pem").string(), days, subject, extensions);
    ASSERT_EQ(made.status, 0) << made.text;
  }

  test::TempHome home;
  fs::path folder;
};

TEST(ConfigDirectory, FollowsHomeAndXdgConfigHome) {
  test::TempHome home;
  const std::string h = home.path().string();
  struct Case {
    const char* xdg;
    std::string expected;
  };
  const Case cases[] = {
      {nullptr, h + "/.config/orvel-client"},
      {"/srv/config", "/srv/config/orvel-client"},
      {"relative/config", h + "/.config/orvel-client"},  // the XDG rule: a relative one is ignored
      {"", h + "/.config/orvel-client"},
  };
  for (const auto& c : cases) {
    if (c.xdg) {
      ::setenv("XDG_CONFIG_HOME", c.xdg, 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
    auto dir = ConfigDirectory();
    ASSERT_TRUE(dir) << (c.xdg ? c.xdg : "unset");
    EXPECT_EQ(*dir, c.expected) << (c.xdg ? c.xdg : "unset");
  }
  ::unsetenv("XDG_CONFIG_HOME");
  ::setenv("HOME", "", 1);
  EXPECT_FALSE(ConfigDirectory());
  ::unsetenv("HOME");
  auto none = ConfigDirectory();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "$HOME is not defined");
}

TEST_F(LocalCertificateTest, NewOneIsALoopbackServerLeafThatCannotIssueOthers) {
  const LocalCertificate made = Ensure();
  EXPECT_EQ(made.certificatePath, (folder / "loopback-certificate.pem").string());
  EXPECT_EQ(made.keyPath, (folder / "loopback-key.pem").string());
  EXPECT_EQ(Mode(folder), 0700u);
  EXPECT_EQ(Mode(made.keyPath), 0600u);

  const auto text = Openssl("x509 -noout -text -in " + made.certificatePath);
  ASSERT_EQ(text.status, 0) << text.text;
  for (const char* part : {"CA:FALSE", "TLS Web Server Authentication", "IP Address:127.0.0.1", "DNS:localhost",
                           "ASN1 OID: prime256v1", "ecdsa-with-SHA256", "Digital Signature"}) {
    EXPECT_NE(text.text.find(part), std::string::npos) << part << " in:\n" << text.text;
  }
  EXPECT_EQ(text.text.find("Certificate Sign"), std::string::npos) << text.text;

  CertPtr certificate = ReadCertificate(made.certificatePath);
  ASSERT_TRUE(certificate);
  int days = 0;
  int seconds = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(certificate.get()),
                           X509_get0_notAfter(certificate.get())),
            1);
  EXPECT_LE(days * 86400LL + seconds, 825 * 86400LL);
  EXPECT_GE(days, 800);
  EXPECT_EQ(X509_cmp_current_time(X509_get0_notBefore(certificate.get())), -1);

  // Good for a TLS server on 127.0.0.1 when trusted as itself...
  const std::string cert = made.certificatePath;
  const auto served = Openssl("verify -x509_strict -purpose sslserver -verify_ip 127.0.0.1 -partial_chain -CAfile " +
                              cert + " " + cert);
  EXPECT_EQ(served.status, 0) << served.text;
  // ...but a certificate signed with its key for another site is refused.
  const fs::path forged = home.path() / "forged.pem";
  const auto signedWithIt =
      Openssl("req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 -subj /CN=bank.example "
              "-addext subjectAltName=DNS:bank.example -keyout " +
              (home.path() / "forged-key.pem").string() + " -CA " + cert + " -CAkey " + made.keyPath + " -out " +
              forged.string());
  ASSERT_EQ(signedWithIt.status, 0) << signedWithIt.text;
  const auto minted = Openssl("verify -purpose sslserver -partial_chain -CAfile " + cert + " " + forged.string());
  EXPECT_NE(minted.status, 0) << minted.text;
}

TEST_F(LocalCertificateTest, KeptWhileSoundWithItsModesPutRight) {
  const LocalCertificate first = Ensure();
  const std::string pem = test::ReadFile(first.certificatePath);
  fs::permissions(folder, fs::perms(0755));
  fs::permissions(first.keyPath, fs::perms(0644));

  const LocalCertificate second = Ensure();
  EXPECT_EQ(test::ReadFile(second.certificatePath), pem);
  EXPECT_EQ(Mode(folder), 0700u);
  EXPECT_EQ(Mode(second.keyPath), 0600u);
}

TEST_F(LocalCertificateTest, RenewedWithinThirtyDaysOfItsEnd) {
  const struct {
    int days;
    bool renewed;
  } cases[] = {{10, true}, {29, true}, {31, false}, {45, false}};  // the window ends between 29 and 31 days
  for (const auto& c : cases) {
    PlaceOpensslCertificate(c.days);
    const std::string before = test::ReadFile(folder / "loopback-certificate.pem");
    const LocalCertificate after = Ensure();
    const std::string now = test::ReadFile(after.certificatePath);
    EXPECT_EQ(now != before, c.renewed) << c.days << " days left";
    if (c.renewed) {
      CertPtr certificate = ReadCertificate(after.certificatePath);
      ASSERT_TRUE(certificate);
      std::time_t inAYear = std::time(nullptr) + 365 * 86400;
      EXPECT_EQ(X509_cmp_time(X509_get0_notAfter(certificate.get()), &inAYear), 1);
    }
  }
}

// What a person or a crash may leave in the folder; each is replaced by a sound pair.
TEST_F(LocalCertificateTest, DamagedOrForeignFilesAreReplacedAndLogged) {
  logger::OpenLogFile();
  const fs::path cert = folder / "loopback-certificate.pem";
  const fs::path key = folder / "loopback-key.pem";
  const fs::path elsewhere = home.path() / "someone-elses-key.pem";
  const struct {
    const char* name;
    std::function<void()> damage;
  } cases[] = {
      {"a certificate that is not PEM", [&] { std::ofstream(cert) << "not a certificate"; }},
      {"an empty key, as a crash leaves it", [&] { std::ofstream(key, std::ios::trunc); }},
      {"a key missing", [&] { fs::remove(key); }},
      {"a certificate missing", [&] { fs::remove(cert); }},
      {"the key of another certificate",
       [&] {
         const std::string pem = test::ReadFile(cert);
         PlaceOpensslCertificate(400);
         std::ofstream(cert, std::ios::trunc) << pem;
       }},
      {"a link in place of the key",
       [&] {
         fs::copy_file(key, elsewhere, fs::copy_options::overwrite_existing);
         fs::remove(key);
         fs::create_symlink(elsewhere, key);
       }},
      {"a certificate for another name", [&] { PlaceOpensslCertificate(400, "/CN=example", "-addext subjectAltName=DNS:example.com"); }},
      {"a CA certificate",
       [&] {
         PlaceOpensslCertificate(400, "/CN=ORVEL Client loopback test",
                                 "-addext basicConstraints=critical,CA:TRUE "
                                 "-addext subjectAltName=IP:127.0.0.1,DNS:localhost");
       }},
  };
  for (const auto& c : cases) {
    Ensure();
    const std::string before = test::ReadFile(cert);
    c.damage();
    const LocalCertificate after = Ensure();
    EXPECT_NE(test::ReadFile(after.certificatePath), before) << c.name;
    EXPECT_FALSE(fs::is_symlink(after.keyPath)) << c.name;
    EXPECT_EQ(Mode(after.keyPath), 0600u) << c.name;
    EXPECT_TRUE(KeyFits(after)) << c.name;
  }
  // The link's target is no file of ours: it was never written through.
  EXPECT_EQ(Openssl("pkey -noout -in " + elsewhere.string()).status, 0);
  const std::string log = test::ReadLog(home.path());
  EXPECT_NE(log.find("loopback certificate: made " + cert.string()), std::string::npos) << log;
  EXPECT_NE(log.find("loopback certificate: replaced a damaged one (the key is not the certificate's)"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("replaced a damaged one (not a loopback server certificate of this program)"), std::string::npos)
      << log;
}

TEST_F(LocalCertificateTest, FailsWithTheReasonWhenTheFolderCannotBeMade) {
  std::ofstream(home.path() / ".config") << "a file where the folder goes";
  auto made = EnsureLocalCertificate(folder.string());
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message, "loopback certificate: mkdir " + folder.string() + ": Not a directory");
  EXPECT_FALSE(EnsureLocalCertificate("relative/folder"));
}

}  // namespace
}  // namespace orvel::ws
