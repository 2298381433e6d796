#pragma once
// The program's own HTTP requests: CRL downloads and time-stamp requests. Every transfer speaks
// only http and https (redirects included), and is bounded in time and in the size of what it
// brings back.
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

struct Limits {
  std::chrono::milliseconds connect{10'000};
  std::chrono::milliseconds whole{60'000};   // the whole transfer, redirects included
  std::uint64_t maxBytes = ORVEL_CRL_MAX_BYTES;  // of the answer's body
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
  // POST), also when the body would pass `limits.maxBytes` or `stop` was set meanwhile.
  Result<Response> Exchange(const Request& request, const Limits& limits,
                            const std::atomic<bool>* stop = nullptr);

 private:
  CURL* curl_;
};

}  // namespace orvel::http
