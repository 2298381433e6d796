#pragma once
// PDF signatures made with a test user's key in memory, through the program's own writer: for
// documents the token's paths do not make (a certification with another permission, a stamp
// with alpha), and without a PIN.
#include <ctime>
#include <filesystem>
#include <qpdf/QPDF.hh>
#include <string>

#include "pdf/stamp/page.h"
#include "pdf/writer/writer.h"
#include "support/openssl_helpers.h"
#include "utils/fd.h"
#include "utils/pki.h"

namespace orvel::test {

// `source` signed by `user` into `copy` with `settings` (the signer's name and the time filled
// in when empty), carrying the user's chain, and showing `stamp` when there is one.
inline Status SignInSoftware(const std::filesystem::path& source, const std::filesystem::path& copy,
                             pdf::SignatureSettings settings, const pdf::PageStamp* stamp = nullptr,
                             const std::string& user = "alice") {
  auto chains = pki::VerifyChain(User(user).certificateDer);
  if (!chains) return Fail(chains.error());
  pdf::SignerCertificates certificates{chains->front()[0].get(), {}};
  for (size_t i = 1; i < chains->front().size(); ++i) certificates.issuers.push_back(chains->front()[i].get());
  if (settings.signerName.empty()) settings.signerName = "Test signer";
  if (settings.signingTime == 0) settings.signingTime = std::time(nullptr);
  auto in = OpenRegularFile(source.string());
  if (!in) return Fail(in.error());
  auto out = ReplacementFile::Create(copy.string(), 0600);
  if (!out) return Fail(out.error());
  QPDF reader;
  try {
    reader.processFile(source.c_str());
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  const auto sign = [&user](ByteView attributes) -> Result<Bytes> { return SignSha256(user, attributes); };
  if (auto written = pdf::WriteSignedCopy(in->get(), std::filesystem::file_size(source), reader, out->fd(), settings,
                                          certificates, {}, sign, stamp);
      !written) {
    return written;
  }
  return out->Commit(ReplacementFile::Keep::ForNow);
}

}  // namespace orvel::test
