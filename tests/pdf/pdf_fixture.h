#pragma once
// PDF signing tests: a home with a documents folder on SoftHSM, documents made by qpdf, and the
// three verifiers that each catch what the others miss (qpdf --check for structure, pdfsig for
// the signature over the whole document, openssl cms for the chain and the attributes).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "logger/logger.h"
#include "support/files.h"
#include "support/softhsm.h"
#include "support/temp_home.h"
#include "utils/bytes.h"

namespace orvel::test {

namespace fs = std::filesystem;

inline const fs::path kFixtures = fs::path(ORVEL_SOURCE_DIR) / "tests/fixtures";

// What the three verifiers say of a signed file.
struct Verdict {
  bool qpdfClean = false;
  std::string pdfsig;
  bool cmsVerifies = false;
  std::string cmsPrint;
};

// Debian's python3 first on PATH while it lives: it has PyMuPDF, which the stamp script needs,
// and one found earlier on PATH may not.
class DebianPythonFirst {
 public:
  DebianPythonFirst() : path_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    ::setenv("PATH", ("/usr/bin:" + path_).c_str(), 1);
  }
  ~DebianPythonFirst() { ::setenv("PATH", path_.c_str(), 1); }
  DebianPythonFirst(const DebianPythonFirst&) = delete;
  DebianPythonFirst& operator=(const DebianPythonFirst&) = delete;

  // PATH as it was before.
  const std::string& original() const { return path_; }

 private:
  std::string path_;
};

// The verifiers, trusting the test PKI's roots (its RSA root, and the EC root of the authority
// that answers by OCSP): an NSS database for pdfsig in `nss`, beside them in one file for
// openssl, and the signature's CMS and the bytes it covers written to `work` (as sig.der and
// signed-bytes) for openssl.
class PdfVerifier {
 public:
  PdfVerifier(fs::path nss, fs::path work) : nss_(std::move(nss)), work_(std::move(work)) {
    fs::create_directories(nss_);
    RunCommand("certutil -N -d sql:" + nss_.string() + " --empty-password");
    std::ofstream roots(nss_ / "roots.pem", std::ios::binary);
    for (const char* root : {"root", "ecroot"}) {
      const fs::path pem = PkiDir() / "ca" / (std::string(root) + ".cert.pem");
      RunCommand("certutil -A -d sql:" + nss_.string() + " -n orvel-test-" + root + " -t CT,C,C -i " + pem.string());
      roots << ReadFile(pem);
    }
  }

  // What the verifiers say of `file`; openssl checks its last signature, or the one at
  // `signature` (counted from 0 in the order the file holds them).
  Verdict Verify(const fs::path& file, std::optional<size_t> signature = std::nullopt) const {
    Verdict v;
    v.qpdfClean = RunCommand("qpdf --check " + file.string()).status == 0;
    v.pdfsig = RunCommand("pdfsig -nssdir sql:" + nss_.string() + " -no-ocsp " + file.string()).text;
    // The signature's CMS and the bytes it covers, for openssl.
    const std::string pdf = ReadFile(file);
    const std::regex rangeRe(R"(/ByteRange \[0 (\d+) (\d+) (\d+)\s*\])");
    std::vector<std::smatch> ranges;
    for (auto it = std::sregex_iterator(pdf.begin(), pdf.end(), rangeRe); it != std::sregex_iterator(); ++it)
      ranges.push_back(*it);
    if (ranges.empty() || signature.value_or(0) >= ranges.size()) return v;
    const std::smatch& range = ranges[signature.value_or(ranges.size() - 1)];
    const size_t a = std::stoul(range[1]), b = std::stoul(range[2]), c = std::stoul(range[3]);
    std::ofstream(work_ / "signed-bytes", std::ios::binary) << pdf.substr(0, a) << pdf.substr(b, c);
    const std::string hex = pdf.substr(a + 1, b - a - 2);
    Bytes der;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
      der.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    // The zero padding after the CMS ends where its outer DER length says (the signature
    // itself may end in a zero byte).
    size_t length = der.size() > 1 ? der[1] : 0, header = 2;
    if (length & 0x80) {
      const size_t count = length & 0x7F;
      length = 0;
      for (size_t i = 0; i < count; ++i) length = (length << 8) | der[2 + i];
      header += count;
    }
    der.resize(std::min(der.size(), header + length));
    std::ofstream(work_ / "sig.der", std::ios::binary)
        .write(reinterpret_cast<const char*>(der.data()), static_cast<std::streamsize>(der.size()));
    v.cmsVerifies = RunCommand("openssl cms -verify -binary -inform DER -in " + (work_ / "sig.der").string() +
                               " -content " + (work_ / "signed-bytes").string() + " -CAfile " +
                               (nss_ / "roots.pem").string() + " -purpose any -out /dev/null")
                        .status == 0;
    v.cmsPrint = RunCommand("openssl cms -cmsout -print -inform DER -in " + (work_ / "sig.der").string()).text;
    return v;
  }

 private:
  fs::path nss_;
  fs::path work_;
};

// pdfsig checks each signature over its byte range; the chain up to the test root is checked
// by openssl (this machine's pdfsig reports no certificate as trusted, whatever signed it).
inline void ExpectValid(const Verdict& v, int signatures = 1) {
  EXPECT_TRUE(v.qpdfClean);
  EXPECT_TRUE(v.cmsVerifies) << v.cmsPrint.substr(0, 2000);
  const std::regex valid("Signature is Valid");
  EXPECT_EQ(std::distance(std::sregex_iterator(v.pdfsig.begin(), v.pdfsig.end(), valid), std::sregex_iterator()),
            signatures)
      << v.pdfsig;
  EXPECT_NE(v.pdfsig.find("Total document signed"), std::string::npos) << v.pdfsig;
}

class PdfSigning : public TokenTest {
 protected:
  void SetUp() override {
    TokenTest::SetUp();
    logger::OpenLogFile();
    dir_ = home_.path() / "docs";
    fs::create_directories(dir_);
    verifier_.emplace(home_.path() / "nss", dir_);
  }

  // A variant of the one-page document made by qpdf with `options`.
  fs::path Document(const std::string& name, const std::string& options) {
    const fs::path out = dir_ / name;
    const auto r =
        RunCommand("qpdf " + (kFixtures / "one-page-no-xref.pdf").string() + " " + options + " " + out.string());
    EXPECT_TRUE(r.status == 0 || r.status == 3) << r.text;
    return out;
  }

  Verdict Verify(const fs::path& file, std::optional<size_t> signature = std::nullopt) {
    return verifier_->Verify(file, signature);
  }

  TempHome home_;
  fs::path dir_;
  std::optional<PdfVerifier> verifier_;
};

}  // namespace orvel::test
