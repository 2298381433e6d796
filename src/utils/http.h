#pragma once
// The program's own HTTP requests: CRL downloads and time-stamp requests. Every transfer speaks
// only http and https (redirects included), and is bounded in time, in the size of what it
// brings back, and with all other transfers under way in the memory their answers hold.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "orvel/config.h"
#include "utils/bytes.h"
#include "utils/result.h"

namespace orvel::http {

// The bytes that the answers of all transfers under way may hold at once. A transfer takes room
// before its answer's memory grows and gives it back when it ends: two CRLs that arrive together
// share the room of one.
class DownloadBudget {
 public:
  explicit DownloadBudget(std::uint64_t bytes) : size_(bytes) {}
  DownloadBudget(const DownloadBudget&) = delete;
  DownloadBudget& operator=(const DownloadBudget&) = delete;

  // The program's, ORVEL_CRL_MAX_BYTES: every CRL fetch and time-stamp request shares it.
  static DownloadBudget& Shared();

  std::uint64_t size() const { return size_; }
  // Room for `bytes` more; false, and nothing taken, when the budget has not that much left.
  bool Take(std::uint64_t bytes);
  void Give(std::uint64_t bytes);

 private:
  const std::uint64_t size_;
  std::atomic<std::uint64_t> held_{0};
};

struct Limits {
  std::chrono::milliseconds connect{10'000};
  std::chrono::milliseconds whole{60'000};   // the whole transfer, redirects included
  std::uint64_t maxBytes = ORVEL_CRL_MAX_BYTES;  // of the answer's body
  DownloadBudget* budget = &DownloadBudget::Shared();  // never null
};

struct Request {
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  bool post = false;                 // POST `body` rather than GET
  Bytes body;
};

struct Response {
  long status = 0;
  Bytes body;
  // Of the final answer: what a later conditional request names.
  std::string etag;
  std::string lastModified;
};

// One libcurl handle. It is kept for the next transfer so that its connection stays open; it
// is not thread-safe: one transfer at a time.
class Client {
 public:
  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Any status is a response; a transport failure fails with `Get "URL": REASON` (`Post` for a
  // POST), also when the body would pass `limits.maxBytes`, when the budget has no room left
  // for it, or when `stop` was set meanwhile. Reading stops there. The body's room goes back to
  // the budget when the call returns: the caller owns what it brought.
  Result<Response> Exchange(const Request& request, const Limits& limits,
                            const std::atomic<bool>* stop = nullptr);

 private:
  CURL* curl_;
};

}  // namespace orvel::http
