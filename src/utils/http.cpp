#include "utils/http.h"

#include <curl/header.h>

#include <algorithm>
#include <memory>
#include <optional>

namespace orvel::http {
namespace {

// The first block of an answer that announces no length, and the largest: small answers (a
// time stamp) take little room, and the room a last block leaves unused stays small.
constexpr std::uint64_t kFirstBlock = 16 * 1024;
constexpr std::uint64_t kLargestBlock = 1024 * 1024;

// Where a transfer's body goes: blocks that never move once written, each taken from the budget
// before it is made, so that the answer holds no more than its room and is never copied while it
// arrives. An answer that announces its length gets one block of that length, and so arrives in
// one piece. Reading stops at the first byte that does not fit.
class Body {
 public:
  enum class Refusal { None, TooLarge, OverBudget };

  Body(CURL* curl, const Limits& limits) : curl_(curl), budget_(*limits.budget), max_(limits.maxBytes) {}
  ~Body() { budget_.Give(room_); }
  Body(const Body&) = delete;
  Body& operator=(const Body&) = delete;

  Refusal refusal() const { return refusal_; }

  bool Append(const char* data, std::uint64_t n) {
    if (size_ + n > max_) {
      refusal_ = Refusal::TooLarge;
      return false;
    }
    while (n > 0) {
      if ((blocks_.empty() || blocks_.back().size() == blocks_.back().capacity()) && !AddBlock()) return false;
      Bytes& block = blocks_.back();
      const auto part = static_cast<size_t>(std::min<std::uint64_t>(n, block.capacity() - block.size()));
      block.insert(block.end(), data, data + part);
      data += part;
      n -= part;
      size_ += part;
    }
    return true;
  }

  // The body in one piece. Blocks are joined in room of their own, taken from the budget as
  // well; without that room the body is refused.
  std::optional<Bytes> Whole() {
    if (blocks_.size() <= 1) return blocks_.empty() ? Bytes{} : std::move(blocks_.front());
    if (!budget_.Take(size_)) {
      refusal_ = Refusal::OverBudget;
      return std::nullopt;
    }
    room_ += size_;
    Bytes whole;
    whole.reserve(static_cast<size_t>(size_));
    for (Bytes& block : blocks_) {
      whole.insert(whole.end(), block.begin(), block.end());
      Bytes().swap(block);
    }
    return whole;
  }

 private:
  // Never past the answer's own limit: the room of one answer is at most `max_`.
  bool AddBlock() {
    std::uint64_t size = kFirstBlock;
    curl_off_t announced = -1;
    if (!blocks_.empty()) {
      size = std::min<std::uint64_t>(2 * blocks_.back().capacity(), kLargestBlock);
    } else if (curl_easy_getinfo(curl_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
               announced > 0) {
      size = static_cast<std::uint64_t>(announced);
    }
    size = std::min(size, max_ - room_);
    if (!budget_.Take(size)) {
      refusal_ = Refusal::OverBudget;
      return false;
    }
    room_ += size;
    blocks_.emplace_back().reserve(static_cast<size_t>(size));
    return true;
  }

  CURL* const curl_;
  DownloadBudget& budget_;
  const std::uint64_t max_;
  std::vector<Bytes> blocks_;
  std::uint64_t size_ = 0;
  std::uint64_t room_ = 0;  // taken from the budget
  Refusal refusal_ = Refusal::None;
};

size_t Collect(char* data, size_t size, size_t count, void* out) {
  const size_t n = size * count;
  return static_cast<Body*>(out)->Append(data, n) ? n : 0;  // 0 ends the transfer with CURLE_WRITE_ERROR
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

DownloadBudget& DownloadBudget::Shared() {
  static DownloadBudget budget(ORVEL_CRL_MAX_BYTES);
  return budget;
}

bool DownloadBudget::Take(std::uint64_t bytes) {
  std::uint64_t held = held_.load();
  do {
    if (bytes > size_ - held) return false;
  } while (!held_.compare_exchange_weak(held, held + bytes));
  return true;
}

void DownloadBudget::Give(std::uint64_t bytes) {
  held_ -= bytes;
}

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
  Body body(curl_, limits);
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
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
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

  const std::string tooLarge = "the answer is larger than " + std::to_string(limits.maxBytes) + " bytes";
  const std::string overBudget =
      "the downloads under way would together hold more than " + std::to_string(limits.budget->size()) + " bytes";
  if (body.refusal() == Body::Refusal::TooLarge || code == CURLE_FILESIZE_EXCEEDED) return Fail(context + tooLarge);
  if (body.refusal() == Body::Refusal::OverBudget) return Fail(context + overBudget);
  if (code == CURLE_ABORTED_BY_CALLBACK) return Fail(context + "stopped");
  if (code != CURLE_OK) return Fail(context + (error[0] != '\0' ? error : curl_easy_strerror(code)));
  auto whole = body.Whole();
  if (!whole) return Fail(context + overBudget);
  Response response{.body = std::move(*whole)};
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  response.etag = LastHeader(c, "ETag");
  response.lastModified = LastHeader(c, "Last-Modified");
  return response;
}

}  // namespace orvel::http
