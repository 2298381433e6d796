#include "utils/pki.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "certs/ca.h"
#include "utils/base64.h"
#include "utils/memory.h"

namespace orvel::pki {
namespace {

using Outcome = Result<std::shared_ptr<const Crl>>;

struct DistPointsDeleter {
  void operator()(CRL_DIST_POINTS* d) const { CRL_DIST_POINTS_free(d); }
};

std::string OpenSslErrorText() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "crypto: verification error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

}  // namespace

// Its revoked entries are sorted here, once, before checks on several threads share it: their
// look-ups then only read.
std::shared_ptr<const Crl> ParseCrl(Bytes body) {
  static constexpr std::string_view kPem = "-----BEGIN X509 CRL";
  auto crl = std::make_shared<Crl>();
  if (body.size() >= kPem.size() && std::equal(kPem.begin(), kPem.end(), body.begin())) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(body.data(), static_cast<int>(body.size())),
                                                  BIO_free);
    crl->parsed.reset(PEM_read_bio_X509_CRL(bio.get(), nullptr, nullptr, nullptr));
    if (!crl->parsed) return nullptr;
    crl->der = Der<X509_CRL, i2d_X509_CRL>(crl->parsed.get());
    if (crl->der.empty()) return nullptr;
  } else {
    const unsigned char* p = body.data();
    crl->parsed.reset(d2i_X509_CRL(nullptr, &p, static_cast<long>(body.size())));
    if (!crl->parsed) return nullptr;
    // Only the CRL itself, whatever followed it.
    body.resize(static_cast<size_t>(p - body.data()));
    crl->der = std::move(body);
  }
  sk_X509_REVOKED_sort(X509_CRL_get_REVOKED(crl->parsed.get()));
  return crl;
}

bool Crl::SignedBy(EVP_PKEY* issuerKey) const {
  std::lock_guard hold(lock_);
  for (const auto& signer : signers_) {
    if (EVP_PKEY_eq(signer.get(), issuerKey) == 1) return true;
  }
  if (X509_CRL_verify(parsed.get(), issuerKey) != 1) return false;
  EVP_PKEY_up_ref(issuerKey);
  signers_.emplace_back(issuerKey);
  return true;
}

CrlAnswer JudgeCrl(const Crl& crl, ::X509* certificate, ::X509* issuer, std::time_t inForceAt,
                   std::optional<std::time_t> revokedBy) {
  X509_CRL* parsed = crl.parsed.get();
  EVP_PKEY* issuerKey = X509_get0_pubkey(issuer);
  if (issuerKey == nullptr || !crl.SignedBy(issuerKey) ||
      X509_NAME_cmp(X509_CRL_get_issuer(parsed), X509_get_subject_name(issuer)) != 0) {
    return CrlAnswer::NotByIssuer;
  }
  // X509_cmp_time: -1 for a time at or before the moment, 0 for a time it cannot read.
  const ASN1_TIME* nextUpdate = X509_CRL_get0_nextUpdate(parsed);
  if (nextUpdate == nullptr || X509_cmp_time(nextUpdate, &inForceAt) <= 0) return CrlAnswer::NotInForce;

  X509_REVOKED* entry = nullptr;
  if (X509_CRL_get0_by_serial(parsed, &entry, X509_get0_serialNumber(certificate)) <= 0) return CrlAnswer::Good;
  if (!revokedBy) return CrlAnswer::Revoked;
  std::time_t by = *revokedBy;
  return X509_cmp_time(X509_REVOKED_get0_revocationDate(entry), &by) == 1 ? CrlAnswer::Good : CrlAnswer::Revoked;
}

// --- the fetcher ----------------------------------------------------------------------------

struct CrlFetcher::Source {
  explicit Source(std::string u) : url(std::move(u)) {}
  const std::string url;

  // One fetch: waiting for the handle (no `began` yet), or gone out at `began`.
  struct Attempt {
    std::optional<Clock::time_point> began;
    std::shared_future<Outcome> outcome;
  };
  std::mutex lock;  // guards `latest` and every attempt's `began`
  std::shared_ptr<Attempt> latest;

  std::mutex transfer;  // one transfer at a time on the handle; guards what follows
  http::Client client;
  std::shared_ptr<const Crl> kept;  // what the last 200 brought, with its validators
  std::string etag;
  std::string lastModified;
};

namespace {

// OpenSSL frees its own state at exit, in a handler that may run before the shared fetcher has
// waited for its transfers (exit handlers run in the reverse order of their registration, which
// the first use of OpenSSL decides): a transfer still parsing a CRL would then use freed locks.
// The process's memory goes with it anyway, so OpenSSL is told, before anything uses it, to leave
// its state alone at exit; its allocations are routed first, which only a clean OpenSSL takes.
[[maybe_unused]] const bool kOpenSslKeptAtExit = [] {
  RouteOpenSslAllocations();
  return OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
}();

}  // namespace

namespace {

using Source = CrlFetcher::Source;

// One conditional request on the source's handle.
Outcome Transfer(const Transfers& transfers, Source& source, Source::Attempt& attempt) {
  std::lock_guard hold(source.transfer);
  {
    std::lock_guard began(source.lock);
    attempt.began = Clock::now();
  }
  http::Request request{source.url};
  if (source.kept) {
    if (!source.etag.empty()) request.headers.push_back("If-None-Match: " + source.etag);
    if (!source.lastModified.empty()) request.headers.push_back("If-Modified-Since: " + source.lastModified);
  }
  auto response = source.client.Exchange(request, transfers.limits(), transfers.stop());
  if (!response) return Fail(response.error());
  if (response->status == 304 && source.kept) return source.kept;
  if (response->status != 200) return Fail("failed to retrieve CRL");
  source.kept = ParseCrl(std::move(response->body));
  source.etag = source.kept ? response->etag : "";
  source.lastModified = source.kept ? response->lastModified : "";
  if (!source.kept) return Fail("crl parse failed");
  return source.kept;
}

// A new attempt on a thread of its own. Called with `source->lock` held.
std::shared_ptr<Source::Attempt> Begin(Transfers& transfers, std::shared_ptr<Source> source) {
  auto attempt = std::make_shared<Source::Attempt>();
  const std::string url = source->url;
  attempt->outcome = transfers.Run<Outcome>(
      [transfers = &transfers, source = std::move(source), attempt] { return Transfer(*transfers, *source, *attempt); },
      [url]() -> Outcome { return Fail("Get \"" + url + "\": no thread to fetch it on"); });
  return attempt;
}

}  // namespace

CrlFetcher::CrlFetcher(http::Limits limits) : transfers_(Transfers::Make(limits)) {}

CrlFetcher::~CrlFetcher() {
  transfers_->StopAndWait();
  sources_.clear();
}

CrlFetcher& CrlFetcher::Shared() {
  // Ends at exit, after its transfers were stopped. The program itself ends without running
  // destructors; tests run them, and must not find a transfer still using the libraries.
  static CrlFetcher fetcher;
  return fetcher;
}

std::shared_future<Outcome> CrlFetcher::Join(const std::string& url, Clock::time_point since) {
  std::shared_ptr<Source> source;
  {
    std::lock_guard hold(lock_);
    auto& slot = sources_[url];
    if (!slot) slot = std::make_shared<Source>(url);
    source = slot;
  }
  std::lock_guard hold(source->lock);
  const auto& latest = source->latest;
  // One still waiting for the handle goes out later than anything asks for.
  if (!latest || (latest->began && *latest->began < since)) source->latest = Begin(*transfers_, source);
  return source->latest->outcome;
}

void CrlFetcher::Prefetch(const std::string& url, Clock::time_point since) {
  (void)Join(url, since);
}

Result<std::shared_ptr<const Crl>> CrlFetcher::Fetch(const std::string& url, Clock::time_point since) {
  return Join(url, since).get();
}

// --- the checks -------------------------------------------------------------------------------

std::string IssuerKey(::X509* certificate) {
  const ASN1_OCTET_STRING* keyId = X509_get0_authority_key_id(certificate);
  if (keyId == nullptr) return {};
  return ToHex(ByteView(ASN1_STRING_get0_data(keyId), static_cast<size_t>(ASN1_STRING_length(keyId))));
}

std::string FirstDistributionPoint(::X509* certificate) {
  std::unique_ptr<CRL_DIST_POINTS, DistPointsDeleter> points(static_cast<CRL_DIST_POINTS*>(
      X509_get_ext_d2i(certificate, NID_crl_distribution_points, nullptr, nullptr)));
  if (!points) return {};
  for (int i = 0; i < sk_DIST_POINT_num(points.get()); ++i) {
    const DIST_POINT* point = sk_DIST_POINT_value(points.get(), i);
    if (point->distpoint == nullptr || point->distpoint->type != 0) continue;
    const GENERAL_NAMES* names = point->distpoint->name.fullname;
    for (int j = 0; j < sk_GENERAL_NAME_num(names); ++j) {
      const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, j);
      if (name->type != GEN_URI) continue;
      const ASN1_IA5STRING* uri = name->d.uniformResourceIdentifier;
      return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)),
                         static_cast<size_t>(ASN1_STRING_length(uri)));
    }
  }
  return {};
}

namespace {

// The trusted issuer table's certificates, parsed once for the whole run: the table never
// changes, and parsing a certificate costs more than the rest of a check. Only read after, by
// any thread. A text that did not decode or parse is a null entry.
const std::vector<CertPtr>& TrustedChain(std::string_view issuerKey) {
  static const auto parsed = [] {
    std::map<std::string, std::vector<CertPtr>, std::less<>> out;
    for (const auto& [key, texts] : certs::IssuerChains()) {
      auto& chain = out[key];
      for (const auto& text : texts) {
        const auto der = Base64Decode(text);
        chain.push_back(der ? ParseDerCertificate(*der) : nullptr);
      }
    }
    return out;
  }();
  static const std::vector<CertPtr> none;
  const auto it = parsed.find(issuerKey);
  return it == parsed.end() ? none : it->second;
}

std::vector<Chain> ChainsOf(CertPtr leaf) {
  const std::string key = IssuerKey(leaf.get());
  Chain chain;
  chain.push_back(std::move(leaf));
  // The table's texts were checked when the program was built.
  for (const CertPtr& issuer : TrustedChain(key)) chain.push_back(SharedCertificate(issuer.get()));
  std::vector<Chain> chains;
  chains.push_back(std::move(chain));
  return chains;
}

constexpr char kRevoked[] = "таны гэрчилгээ хүчингүй болсон байна";
constexpr char kIssuerRevoked[] = "гэрчилгээ олгогч байгууллагын гэрчилгээ хүчингүй болсон байна";

// `cert` against the CRL at `point`, which `issuer` must have signed.
Result<std::shared_ptr<const Crl>> CheckAgainstCrl(::X509* cert, ::X509* issuer, const std::string& point,
                                                   Clock::time_point since, CrlFetcher& fetcher,
                                                   const std::string& revoked) {
  auto crl = fetcher.Fetch(point, since);
  if (!crl) return Fail(crl.error());
  ERR_clear_error();  // the verification's own failure is the one to print
  switch (JudgeCrl(**crl, cert, issuer, std::time(nullptr))) {
    case CrlAnswer::Good: break;
    case CrlAnswer::NotByIssuer:
      std::printf("signature invalid.\n%s\n", OpenSslErrorText().c_str());
      std::fflush(stdout);
      return Fail("crl verify failed");
    case CrlAnswer::NotInForce: return Fail("crl хүчинтэй хугацаа дууссан байна");
    case CrlAnswer::Revoked: return Fail(revoked);
  }
  return crl;
}

// `cert` through its OCSP responder at `url`: an answer signed for `issuer`, in force now.
// Good and revoked are answers; anything else is a failure, with its reason.
Result<std::shared_ptr<const OcspResponse>> CheckWithResponder(::X509* cert, ::X509* issuer, const std::string& url,
                                                                OcspFetcher& fetcher, const std::string& revoked,
                                                                bool& isRevoked) {
  auto answer = fetcher.Fetch(url, cert, issuer);
  if (!answer) return Fail(answer.error());
  switch ((*answer)->Judge(cert, issuer, std::time(nullptr))) {
    case OcspAnswer::Good: return answer;
    case OcspAnswer::Revoked: isRevoked = true; return Fail(revoked);
    case OcspAnswer::Unknown: return Fail("ocsp: гэрчилгээний төлөв тодорхойгүй");
    case OcspAnswer::NotByIssuer: return Fail("ocsp verify failed");
    case OcspAnswer::NotAbout: return Fail("ocsp response is about another certificate");
    case OcspAnswer::NotInForce: break;
  }
  return Fail("ocsp хариу хүчинтэй хугацаа дууссан байна");
}

// One certificate of a chain through what it names: its responder first, its CRL where that
// gives no usable answer, either one's revocation the end. What was used goes into `used`.
Status CheckLink(::X509* cert, ::X509* issuer, Clock::time_point since, const std::string& revoked,
                 CrlFetcher& crls, OcspFetcher& ocsp, Revocations& used) {
  const std::string responder = OcspResponder(cert), point = FirstDistributionPoint(cert);
  std::optional<Error> failed;
  if (!responder.empty()) {
    bool isRevoked = false;
    auto answer = CheckWithResponder(cert, issuer, responder, ocsp, revoked, isRevoked);
    if (answer) {
      used.ocsps.push_back(std::move(*answer));
      return {};
    }
    if (isRevoked) return Fail(answer.error());
    failed = answer.error();
  }
  if (!point.empty()) {
    auto crl = CheckAgainstCrl(cert, issuer, point, since, crls, revoked);
    if (crl) {
      used.crls.push_back(std::move(*crl));
      return {};
    }
    // A revocation, or the CRL's own fault where there was no responder to ask.
    if (crl.error().message == revoked || !failed) return Fail(crl.error());
  }
  if (failed) return Fail(*failed);
  return {};
}

// `chain` as ChainsOf makes it.
Result<Revocations> CheckRevocation(const Chain& chain, Clock::time_point since, CrlFetcher& crls,
                                    OcspFetcher& ocsp) {
  ::X509* leaf = chain.front().get();
  const std::string key = IssuerKey(leaf);
  const auto& trusted = TrustedChain(key);
  if (trusted.empty()) return Fail("гэрчилгээжүүлэх байгууллага олдсонгүй");
  if (trusted.front() == nullptr) {
    return Fail(Base64Decode(certs::FindIssuerChain(key).front()) ? "cert parse failure" : "cert decode failure");
  }
  // The certificate itself must name where its revocation is told; of CRLs only the first
  // distribution point is asked.
  if (!NamesRevocationSource(leaf)) return Fail("дэмжихгүй тоон гэрчилгээг дэмжихгүй");
  return CheckChainRevocation(chain, since, {kRevoked, kIssuerRevoked}, crls, ocsp);
}

}  // namespace

Result<std::vector<Chain>> VerifyChain(ByteView certificate) {
  CertPtr leaf = ParseDerCertificate(certificate);
  if (!leaf) return Fail("certificate parsing failed");
  return ChainsOf(std::move(leaf));
}

bool NamesRevocationSource(::X509* certificate) {
  return !OcspResponder(certificate).empty() || !FirstDistributionPoint(certificate).empty();
}

void PrefetchChainRevocation(const Chain& chain, Clock::time_point since, CrlFetcher& crls, OcspFetcher& ocsp) {
  for (size_t i = 0; i + 1 < chain.size(); ++i) {
    ::X509* cert = chain[i].get();
    if (cert == nullptr || chain[i + 1] == nullptr) continue;
    // The CRL is only asked for where no responder is named: it is the way out when one fails,
    // and may be large.
    if (const std::string responder = OcspResponder(cert); !responder.empty()) {
      ocsp.Prefetch(responder, cert, chain[i + 1].get());
    } else if (const std::string point = FirstDistributionPoint(cert); !point.empty()) {
      crls.Prefetch(point, since);
    }
  }
}

Status VerifyChainAt(const Chain& chain, std::time_t moment) {
  if (chain.size() < 2) return Fail("the issuing authority is not in the trusted issuer table");
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  const auto freeStack = [](STACK_OF(X509) * s) { sk_X509_free(s); };
  std::unique_ptr<STACK_OF(X509), decltype(freeStack)> issuers(sk_X509_new_null(), freeStack);
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  if (!store || !issuers || !ctx || X509_STORE_add_cert(store.get(), chain.back().get()) != 1) {
    return Fail("the chain cannot be checked");
  }
  for (size_t i = 1; i + 1 < chain.size(); ++i) sk_X509_push(issuers.get(), chain[i].get());
  if (X509_STORE_CTX_init(ctx.get(), store.get(), chain.front().get(), issuers.get()) != 1) {
    return Fail("the chain cannot be checked");
  }
  // The table's last certificate is the anchor, whether or not it signed itself.
  X509_STORE_CTX_set_flags(ctx.get(), X509_V_FLAG_PARTIAL_CHAIN);
  X509_STORE_CTX_set_time(ctx.get(), 0, moment);
  const int verified = X509_verify_cert(ctx.get());
  ERR_clear_error();
  if (verified != 1) return Fail(X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get())));
  // Built through the issuing authority's entry, not through another authority of the table
  // that happens to share its name.
  STACK_OF(X509)* built = X509_STORE_CTX_get0_chain(ctx.get());
  if (static_cast<size_t>(sk_X509_num(built)) != chain.size()) return Fail("the chain leaves the table's entry");
  for (size_t i = 0; i < chain.size(); ++i) {
    if (X509_cmp(sk_X509_value(built, static_cast<int>(i)), chain[i].get()) != 0) {
      return Fail("the chain leaves the table's entry");
    }
  }
  return {};
}

void PrefetchRevocation(const std::vector<Bytes>& certificates, CrlFetcher& crls, OcspFetcher& ocsp) {
  for (const Bytes& der : certificates) {
    CertPtr cert = ParseDerCertificate(der);
    if (!cert || TrustedChain(IssuerKey(cert.get())).empty()) continue;
    // An authority's users share its distribution point, and its issuers': each is fetched once,
    // as one fetch under way serves every check that asks.
    PrefetchChainRevocation(ChainsOf(std::move(cert)).front(), Clock::now(), crls, ocsp);
  }
}

void Revocations::Add(const Revocations& more) {
  for (const auto& crl : more.crls) {
    if (std::none_of(crls.begin(), crls.end(), [&](const auto& k) { return k == crl || k->der == crl->der; })) {
      crls.push_back(crl);
    }
  }
  for (const auto& answer : more.ocsps) {
    if (std::none_of(ocsps.begin(), ocsps.end(), [&](const auto& k) { return k == answer || k->der() == answer->der(); })) {
      ocsps.push_back(answer);
    }
  }
}

Result<Revocations> CheckChainRevocation(const Chain& chain, Clock::time_point since, const RevokedTexts& revoked,
                                         CrlFetcher& crls, OcspFetcher& ocsp) {
  // All at once: each check below then waits only for the slowest server, not their sum.
  PrefetchChainRevocation(chain, since, crls, ocsp);
  Revocations used;
  for (size_t i = 0; i + 1 < chain.size(); ++i) {
    ::X509* cert = chain[i].get();
    ::X509* issuer = chain[i + 1].get();
    if (cert == nullptr || issuer == nullptr) return Fail("cert parse failure");
    if (auto link = CheckLink(cert, issuer, since, i == 0 ? revoked.certificate : revoked.issuer, crls, ocsp, used);
        !link) {
      return Fail(link.error());
    }
  }
  return used;
}

Result<Revocations> VerifyCRL(ByteView certificate, Clock::time_point since, CrlFetcher& crls, OcspFetcher& ocsp) {
  CertPtr cert = ParseDerCertificate(certificate);
  if (!cert) return Fail("certificate parsing failed");
  return CheckRevocation(ChainsOf(std::move(cert)).front(), since, crls, ocsp);
}

Result<Verified> Verify(ByteView certificate, Clock::time_point since, CrlFetcher& crls, OcspFetcher& ocsp) {
  CertPtr leaf = ParseDerCertificate(certificate);
  if (!leaf) return Fail("certificate parsing failed");
  std::vector<Chain> chains = ChainsOf(std::move(leaf));
  auto revocations = CheckRevocation(chains.front(), since, crls, ocsp);
  if (!revocations) return Fail(revocations.error());
  return Verified{std::move(chains), std::move(*revocations)};
}

}  // namespace orvel::pki
