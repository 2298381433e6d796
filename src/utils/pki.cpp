#include "utils/pki.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "certs/ca.h"
#include "utils/base64.h"

namespace orvel::pki {
namespace {

struct CrlDeleter {
  void operator()(X509_CRL* c) const { X509_CRL_free(c); }
};
using CrlPtr = std::unique_ptr<X509_CRL, CrlDeleter>;

struct DistPointsDeleter {
  void operator()(CRL_DIST_POINTS* d) const { CRL_DIST_POINTS_free(d); }
};

// The URIs of the CRL distribution points, in their order.
std::vector<std::string> CrlDistributionPoints(::X509* cert) {
  std::vector<std::string> uris;
  std::unique_ptr<CRL_DIST_POINTS, DistPointsDeleter> points(
      static_cast<CRL_DIST_POINTS*>(X509_get_ext_d2i(cert, NID_crl_distribution_points, nullptr, nullptr)));
  if (!points) return uris;
  for (int i = 0; i < sk_DIST_POINT_num(points.get()); ++i) {
    const DIST_POINT* point = sk_DIST_POINT_value(points.get(), i);
    if (point->distpoint == nullptr || point->distpoint->type != 0) continue;
    const GENERAL_NAMES* names = point->distpoint->name.fullname;
    for (int j = 0; j < sk_GENERAL_NAME_num(names); ++j) {
      const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, j);
      if (name->type != GEN_URI) continue;
      const ASN1_IA5STRING* uri = name->d.uniformResourceIdentifier;
      uris.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)),
                        static_cast<size_t>(ASN1_STRING_length(uri)));
    }
  }
  return uris;
}

CrlPtr ParseCrl(const Bytes& body) {
  static constexpr std::string_view kPem = "-----BEGIN X509 CRL";
  if (body.size() >= kPem.size() && std::equal(kPem.begin(), kPem.end(), body.begin())) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(body.data(), static_cast<int>(body.size())),
                                                  BIO_free);
    return CrlPtr(PEM_read_bio_X509_CRL(bio.get(), nullptr, nullptr, nullptr));
  }
  const unsigned char* p = body.data();
  return CrlPtr(d2i_X509_CRL(nullptr, &p, static_cast<long>(body.size())));
}

std::string OpenSslErrorText() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "crypto: verification error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

size_t Collect(char* data, size_t size, size_t count, void* out) {
  auto* body = static_cast<Bytes*>(out);
  body->insert(body->end(), data, data + size * count);
  return size * count;
}

}  // namespace

std::string IssuerKey(::X509* certificate) {
  const ASN1_OCTET_STRING* keyId = X509_get0_authority_key_id(certificate);
  if (keyId == nullptr) return {};
  return ToHex(ByteView(ASN1_STRING_get0_data(keyId), static_cast<size_t>(ASN1_STRING_length(keyId))));
}

Result<std::vector<Chain>> VerifyChain(ByteView certificate) {
  CertPtr leaf = ParseDerCertificate(certificate);
  if (!leaf) return Fail("certificate parsing failed");
  Chain chain;
  const std::string key = IssuerKey(leaf.get());
  chain.push_back(std::move(leaf));
  for (const auto& text : certs::FindIssuerChain(key)) {
    // The table's texts were checked when the program was built.
    chain.push_back(ParseDerCertificate(*Base64Decode(text)));
  }
  std::vector<Chain> chains;
  chains.push_back(std::move(chain));
  return chains;
}

Result<Bytes> DownloadCrl(const std::string& url, const DownloadLimits& limits) {
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!initialised) return Fail("curl: initialisation failed");
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return Fail("curl: out of memory");

  Bytes body;
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  // The address comes from the certificate: plain web requests only, redirects included.
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl.get(), CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count() * 1000));
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(limits.whole.count() * 1000));
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, error);

  const CURLcode code = curl_easy_perform(curl.get());
  if (code != CURLE_OK) {
    std::string text = "Get \"" + url + "\": ";
    text += error[0] != '\0' ? error : curl_easy_strerror(code);
    return Fail(text);
  }
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return Fail("failed to retrieve CRL");
  return body;
}

Status VerifyCRL(ByteView certificate, const DownloadLimits& limits) {
  CertPtr cert = ParseDerCertificate(certificate);
  if (!cert) return Fail("certificate parsing failed");

  const auto& chain = certs::FindIssuerChain(IssuerKey(cert.get()));
  if (chain.empty()) return Fail("гэрчилгээжүүлэх байгууллага олдсонгүй");
  const auto issuerDer = Base64Decode(chain.front());
  if (!issuerDer) return Fail("cert decode failure");
  CertPtr issuer = ParseDerCertificate(*issuerDer);
  if (!issuer) return Fail("cert parse failure");

  const auto points = CrlDistributionPoints(cert.get());
  if (points.empty()) return Fail("дэмжихгүй тоон гэрчилгээг дэмжихгүй");
  // Only the first distribution point is asked.
  auto body = DownloadCrl(points.front(), limits);
  if (!body) return Fail(body.error());

  CrlPtr crl = ParseCrl(*body);
  if (!crl) return Fail("crl parse failed");

  EVP_PKEY* issuerKey = X509_get0_pubkey(issuer.get());
  if (issuerKey == nullptr || X509_CRL_verify(crl.get(), issuerKey) != 1) {
    std::printf("signature invalid.\n%s\n", OpenSslErrorText().c_str());
    std::fflush(stdout);
    return Fail("crl verify failed");
  }

  const ASN1_TIME* nextUpdate = X509_CRL_get0_nextUpdate(crl.get());
  if (nextUpdate == nullptr || X509_cmp_current_time(nextUpdate) < 0) {
    return Fail("crl хүчинтэй хугацаа дууссан байна");
  }

  X509_REVOKED* entry = nullptr;
  if (X509_CRL_get0_by_serial(crl.get(), &entry, X509_get0_serialNumber(cert.get())) > 0) {
    return Fail("таны гэрчилгээ хүчингүй болсон байна");
  }
  return {};
}

Result<std::vector<Chain>> Verify(ByteView certificate) {
  auto chains = VerifyChain(certificate);
  if (!chains) return chains;
  if (auto crl = VerifyCRL(certificate); !crl) return Fail(crl.error());
  return chains;
}

}  // namespace orvel::pki
