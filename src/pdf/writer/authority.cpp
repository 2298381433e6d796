#include "pdf/writer/authority.h"

#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include "pdf/writer/time_stamp.h"

namespace orvel::pdf {
namespace {

using Learnt = Result<std::shared_ptr<const pki::Chain>>;

std::unexpected<Error> Refused(const std::string& reason) {
  return Fail("цагийн тэмдэг авах алдаа: " + reason);
}

// One exchange with the authority within `timeout`, connection included.
http::Limits ExchangeLimits(std::chrono::milliseconds timeout) {
  http::Limits limits;
  limits.whole = timeout;
  limits.connect = std::min(limits.connect, timeout);
  return limits;
}

// The chain a time stamp over random bytes carries, what its check asks then fetched ahead.
Learnt Learn(const std::string& url, std::chrono::milliseconds timeout) {
  Bytes digest(32);
  if (RAND_bytes(digest.data(), static_cast<int>(digest.size())) != 1) return Refused("no random bytes");
  auto token = TimeStamp(url, digest, ExchangeLimits(timeout));
  if (!token) return Fail(token.error());
  auto chain = TokenChain(*token);
  if (!chain) return Fail(chain.error());
  pki::PrefetchChainRevocation(*chain);
  return std::make_shared<const pki::Chain>(std::move(*chain));
}

// The chains learnt, per authority, for the run. Ends with the program, after the learning
// under way (bounded by the time stamp's time limits) has ended.
class Learning {
 public:
  static Learning& Shared() {
    static Learning learning;
    return learning;
  }

  // The learning of `url` under way or done; a new one when there is none or the last failed.
  std::shared_future<Learnt> Start(const std::string& url, std::chrono::milliseconds timeout) {
    std::lock_guard hold(lock_);
    auto& slot = learnt_[url];
    const bool failed =
        slot.valid() && slot.wait_for(std::chrono::seconds(0)) == std::future_status::ready && !slot.get().has_value();
    if (slot.valid() && !failed) return slot;
    try {
      slot = std::async(std::launch::async, Learn, url, timeout).share();
    } catch (const std::system_error&) {
      std::promise<Learnt> none;
      none.set_value(Refused("no thread to ask the authority on"));
      slot = none.get_future().share();
    }
    return slot;
  }

  bool Ended(const std::string& url) {
    std::lock_guard hold(lock_);
    const auto found = learnt_.find(url);
    return found != learnt_.end() && found->second.valid() &&
           found->second.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }

  void Remember(const std::string& url, std::shared_ptr<const pki::Chain> chain) {
    std::promise<Learnt> known;
    known.set_value(std::move(chain));
    std::lock_guard hold(lock_);
    learnt_[url] = known.get_future().share();
  }

 private:
  std::mutex lock_;
  std::map<std::string, std::shared_future<Learnt>> learnt_;
};

// The authority's chain through what its certificates name, OCSP or CRLs.
Result<pki::Revocations> CheckChain(const pki::Chain& chain, pki::Clock::time_point since) {
  if (chain.empty()) return Refused("the token carries no certificate of its signer");
  ::X509* top = chain.back().get();
  if (X509_check_issued(top, top) != X509_V_OK && pki::NamesRevocationSource(top)) {
    return Refused("the authority's certificates do not reach a root, so their revocation cannot be checked");
  }
  auto revocations = pki::CheckChainRevocation(
      chain, since, {"the authority's certificate is revoked", "a certificate of the authority's chain is revoked"});
  if (!revocations) return Refused(revocations.error().message);
  return revocations;
}

// What the signature's token needs beyond the chain checked before the signature.
Result<ValidationData> ForToken(const TimeStampAuthority& authority, ByteView token) {
  auto chain = TokenChain(token);
  if (!chain) return Fail(chain.error());
  ValidationData data;
  data.AddCertificates(*chain);
  const auto& known = authority.chain.certificates;
  const bool learnt = std::all_of(data.certificates.begin(), data.certificates.end(), [&](const Bytes& der) {
    return std::find(known.begin(), known.end(), der) != known.end();
  });
  if (learnt) return ValidationData{};
  auto revocations = CheckChain(*chain, authority.since);
  if (!revocations) return Fail(revocations.error());
  data.revocations.Add(*revocations);
  Learning::Shared().Remember(authority.url, std::make_shared<const pki::Chain>(std::move(*chain)));
  return data;
}

}  // namespace

void LearnAuthorityAhead(const std::string& url, std::chrono::milliseconds timeout) {
  (void)Learning::Shared().Start(url, timeout);
}

bool AuthorityLearnt(const std::string& url) {
  return Learning::Shared().Ended(url);
}

Result<TimeStampAuthority> CheckAuthority(const std::string& url, pki::Clock::time_point since,
                                          std::chrono::milliseconds timeout) {
  if (url.empty()) return Refused("no time-stamp authority is set");
  const Learnt learnt = Learning::Shared().Start(url, timeout).get();
  if (!learnt) return Fail(learnt.error());
  auto revocations = CheckChain(**learnt, since);
  if (!revocations) return Fail(revocations.error());
  TimeStampAuthority authority{url, since, timeout, {}};
  authority.chain.AddCertificates(**learnt);
  authority.chain.revocations.Add(*revocations);
  return authority;
}

Evidence EvidenceFor(PadesLevel level, const pki::Chain& signer, const pki::Revocations& signerRevocations,
                     const std::optional<TimeStampAuthority>& authority) {
  Evidence evidence;
  evidence.level = level;
  evidence.known.AddCertificates(signer);
  evidence.known.revocations.Add(signerRevocations);
  if (!IsTimeStamped(level) || !authority) return evidence;
  evidence.known.Add(authority->chain);
  evidence.timeStamp = [url = authority->url, timeout = authority->timeout](ByteView digest) {
    return TimeStamp(url, digest, ExchangeLimits(timeout));
  };
  evidence.forToken = [checked = *authority](ByteView token) { return ForToken(checked, token); };
  return evidence;
}

}  // namespace orvel::pdf
