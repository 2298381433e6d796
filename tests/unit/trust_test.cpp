#include "server/ws/trust.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include "support/files.h"
#include "support/loopback_certificate.h"
#include "support/temp_home.h"

namespace orvel::ws {
namespace {

namespace fs = std::filesystem;

// A scratch HOME with what a person's browsers leave there: Firefox's profile list naming a
// profile that was never started, and a started profile the list does not name.
class TrustTest : public testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("XDG_CONFIG_HOME");
    folder = (home.path() / ".config/orvel-client").string();
    const fs::path firefox = home.path() / ".mozilla/firefox";
    fs::create_directories(firefox / "k3v9.default-esr");
    fs::create_directories(firefox / "p7q2.work");
    std::ofstream(firefox / "profiles.ini") << "[Profile0]\r\nName=default-esr\r\nIsRelative=1\r\n"
                                               "Path=k3v9.default-esr\r\nDefault=1\r\n";
    Certutil("-N -d sql:" + (firefox / "p7q2.work").string() + " --empty-password");
    databases = {home.path() / ".pki/nssdb", firefox / "k3v9.default-esr", firefox / "p7q2.work"};
  }

  static test::CommandOutput Certutil(const std::string& arguments, int status = 0) {
    auto out = test::RunCommand("certutil " + arguments);
    EXPECT_EQ(out.status, status) << "certutil " << arguments << "\n" << out.text;
    return out;
  }

  // The PEM under our nickname in `database`, or "" when there is none.
  static std::string TrustedPem(const fs::path& database) {
    auto out = test::RunCommand("certutil -L -a -d sql:" + database.string() + " -n '" + kTrustNickname + "'");
    if (out.status != 0) return "";
    std::erase(out.text, '\r');
    return out.text;
  }

  // The database's listing: nickname and trust flags of each certificate.
  static std::string Listing(const fs::path& database) {
    return Certutil("-L -d sql:" + database.string()).text;
  }

  // The certificate, and a new one trusted where the old one was, as the program does it.
  LocalCertificate Ensure() {
    auto made = EnsureLocalCertificate(folder);
    EXPECT_TRUE(made) << made.error().message;
    if (made && made->made) {
      EXPECT_TRUE(RenewTrust(folder, *made));
    }
    return made.value_or(LocalCertificate{});
  }

  test::TempHome home;
  std::string folder;
  std::vector<fs::path> databases;
};

TEST_F(TrustTest, TrustReachesChromiumsAndEachFirefoxProfilesDatabaseAndUntrustTakesItBack) {
  const LocalCertificate certificate = Ensure();
  const std::string pem = test::ReadFile(certificate.certificatePath);
  EXPECT_FALSE(fs::exists(databases[0])) << "no browser has made it yet";

  auto trusted = TrustLocalCertificate(folder, certificate);
  ASSERT_TRUE(trusted) << trusted.error().message;
  ASSERT_EQ(trusted->size(), 3u);
  for (const auto& database : databases) {
    EXPECT_EQ(TrustedPem(database), pem) << database;
    const std::string listing = Listing(database);
    EXPECT_TRUE(std::regex_search(listing, std::regex(std::string(kTrustNickname) + " +CP,,"))) << listing;
    EXPECT_NE(std::find(trusted->begin(), trusted->end(), "trusted in the NSS database " + database.string()),
              trusted->end());
  }

  // Someone else's certificate in the same database is left alone by both steps.
  const fs::path other = home.path() / "other.pem";
  ASSERT_EQ(test::PlaceOpensslCertificate(other.string(), "/dev/null", 9, "/CN=other", "").status, 0);
  Certutil("-A -d sql:" + databases[0].string() + " -n other -t C,, -i " + other.string());

  // Trusting again leaves one certificate under the name, not two.
  ASSERT_TRUE(TrustLocalCertificate(folder, certificate));
  const std::string listing = Listing(databases[0]);
  EXPECT_EQ(listing.find(kTrustNickname), listing.rfind(kTrustNickname)) << listing;

  auto untrusted = UntrustLocalCertificate(folder);
  ASSERT_TRUE(untrusted) << untrusted.error().message;
  EXPECT_EQ(untrusted->size(), 3u);
  for (const auto& database : databases) EXPECT_EQ(TrustedPem(database), "") << database;
  EXPECT_NE(Listing(databases[0]).find("other"), std::string::npos);
  EXPECT_FALSE(fs::exists(folder + "/loopback-trust"));

  // Nothing recorded: nothing to do.
  auto again = UntrustLocalCertificate(folder);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
}

TEST_F(TrustTest, ARenewedCertificateTakesTheOldOnesPlaceWhereItWasTrusted) {
  const LocalCertificate first = Ensure();
  ASSERT_TRUE(TrustLocalCertificate(folder, first));
  // A profile made after the trust step is not one the person trusted in.
  const fs::path later = home.path() / ".mozilla/firefox/z1x1.later";
  fs::create_directories(later);
  Certutil("-N -d sql:" + later.string() + " --empty-password");

  // The certificate reaches its last days: openssl's, for 10 days, in the program's shape.
  const auto near = test::PlaceOpensslCertificate(first.certificatePath, first.keyPath, 10);
  ASSERT_EQ(near.status, 0) << near.text;

  const std::string old = test::ReadFile(first.certificatePath);

  const LocalCertificate renewed = Ensure();
  const std::string pem = test::ReadFile(renewed.certificatePath);
  ASSERT_NE(pem, old);
  for (const auto& database : databases) EXPECT_EQ(TrustedPem(database), pem) << database;
  EXPECT_EQ(TrustedPem(later), "");
}

TEST_F(TrustTest, ACertificateNeverTrustedIsRenewedWithoutTouchingAnyStore) {
  const LocalCertificate first = Ensure();
  std::ofstream(first.certificatePath, std::ios::trunc) << "damaged";
  Ensure();
  EXPECT_FALSE(fs::exists(databases[0]));
  EXPECT_EQ(TrustedPem(databases[2]), "");
}

TEST_F(TrustTest, AStoreThatCannotBeReachedFailsWithCertutilsWordsAfterRecordingTheOthers) {
  const LocalCertificate certificate = Ensure();
  // A profile whose database is not one: a file where certutil expects its folder's contents.
  const fs::path broken = home.path() / ".mozilla/firefox/b0rk.broken";
  fs::create_directories(broken);
  std::ofstream(broken / "cert9.db") << "not a database";

  auto trusted = TrustLocalCertificate(folder, certificate);
  ASSERT_FALSE(trusted);
  EXPECT_NE(trusted.error().message.find("certutil "), std::string::npos) << trusted.error().message;
  EXPECT_EQ(TrustedPem(databases[0]), test::ReadFile(certificate.certificatePath));
  const std::string record = test::ReadFile(folder + "/loopback-trust");
  EXPECT_NE(record.find("nss\t" + databases[0].string() + "\t"), std::string::npos) << record;
  EXPECT_EQ(record.find(broken.string()), std::string::npos) << record;
}

}  // namespace
}  // namespace orvel::ws
