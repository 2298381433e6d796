#include "utils/http.h"

#include <curl/header.h>

#include <algorithm>
#include <memory>

namespace orvel::http {
namespace {

// Where a transfer's body goes: stops taking it past the limit, so a peer that streams without
// end costs no more memory than the limit allows.
struct Sink {
  Bytes& body;
  std::uint64_t max;
  bool tooLarge = false;
};

size_t Collect(char* data, size_t size, size_t count, void* out) {
  auto* sink = static_cast<Sink*>(out);
  const size_t n = size * count;
  Bytes& body = sink->body;
  if (body.size() + n > sink->max) {
    sink->tooLarge = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  // Grown by doubling, but never past the limit.
  if (body.capacity() < body.size() + n) {
    body.reserve(static_cast<size_t>(std::min<std::uint64_t>(sink->max, std::max(2 * body.capacity(), body.size() + n))));
  }
  body.insert(body.end(), data, data + n);
  return n;
}

int StopWhenAsked(void* stop, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(stop)->load() ? 1 : 0;
}

std::string LastHeader(CURL* curl, const char* name) {
  struct curl_header* header = nullptr;
  // -1: the last request of the transfer, after any redirects.
  if (curl_easy_header(curl, name, 0, CURLH_HEADER, -1, &header) != CURLHE_OK) return {};
  return header->value;
}

struct HeaderListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

Client::Client() {
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  curl_ = initialised ? curl_easy_init() : nullptr;
}

Client::~Client() {
  if (curl_ != nullptr) curl_easy_cleanup(curl_);
}

Result<Response> Client::Exchange(const Request& request, const Limits& limits, const std::atomic<bool>* stop) {
  const std::string context = (request.post ? "Post \"" : "Get \"") + request.url + "\": ";
  if (curl_ == nullptr) return Fail(context + "curl could not start");

  std::unique_ptr<curl_slist, HeaderListDeleter> headers;
  for (const auto& h : request.headers) {
    curl_slist* grown = curl_slist_append(headers.get(), h.c_str());
    if (grown == nullptr) return Fail(context + "out of memory");
    (void)headers.release();
    headers.reset(grown);
  }
  Response response;
  Sink sink{response.body, limits.maxBytes};
  char error[CURL_ERROR_SIZE] = {};

  CURL* c = curl_;
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  // Addresses come from certificates and settings: plain web requests only, redirects included.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.whole.count()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // A body announced larger than the limit is refused before any of it is read.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.maxBytes));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (request.post) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, stop != nullptr ? 0L : 1L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, StopWhenAsked);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, stop);

  const CURLcode code = curl_easy_perform(c);
  // The handle outlives this call: nothing of it may point at what this call owns.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, nullptr);

  if (sink.tooLarge || code == CURLE_FILESIZE_EXCEEDED) {
    return Fail(context + "the answer is larger than " + std::to_string(limits.maxBytes) + " bytes");
  }
  if (code == CURLE_ABORTED_BY_CALLBACK) return Fail(context + "stopped");
  if (code != CURLE_OK) return Fail(context + (error[0] != '\0' ? error : curl_easy_strerror(code)));
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  response.etag = LastHeader(c, "ETag");
  response.lastModified = LastHeader(c, "Last-Modified");
  return response;
}

}  // namespace orvel::http
