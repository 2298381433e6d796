#pragma once
// The PIN prompt handshake: a request raises "pinEventScreen" in the window and waits for the
// page's "runtime-api" answer, {"pin":...,"serialNumber":...}. Requests take turns: one prompt
// shows at a time, in the order the requests came, and each answer serves exactly the request
// that was showing. A request whose connection closes leaves its place, and the screen too when
// it was showing ("pinEventCancel"), so the person's answer never goes to a dead request.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "crypto/pin.h"
#include "utils/result.h"
#include "utils/secret.h"
#include "window/context_holder.h"

namespace orvel::ws {

struct PinAnswer {
  crypto::Pin pin;
  std::string serialNumber;  // the serial text of the chosen certificate
  // When the prompt that gave this answer went up: what began from then on (a CRL fetched while
  // the person typed) belongs to this request. An answer that came some other way counts from
  // the moment it was read.
  std::chrono::steady_clock::time_point promptShown = std::chrono::steady_clock::now();
};

// What the web page is told when the person leaves the prompt with Back or Escape; the page
// answers {"cancel":true} then.
inline constexpr std::string_view kCancelled = "Хэрэглэгч гарын үсэг зурахыг цуцаллаа.";

// The window's answer: fails with "json decode failure" when it is not a JSON object, with
// kCancelled when the person left the prompt, or with "enter your pin and choose cert" when the
// PIN or the serial number is missing or empty.
Result<PinAnswer> ParsePinAnswer(SecretText answer);

// What the prompt tells the person about a request besides who asks: what will be signed.
struct PromptSummary {
  std::string kind;                   // "text", "template", "encrypted-template", "pdf", "positioned-pdf"
  std::string preview;                // data kinds: the start of the data
  std::uint64_t length = 0;           // data kinds: the whole data's length in characters
  std::optional<std::uint64_t> size;  // PDF kinds: the document's size in bytes
  std::optional<int> pages;           // PDF kinds: its page count; none when it cannot be read
};

// The summary of a data request: its kind, the first 10,000 characters of the data and its
// whole length in characters.
PromptSummary DataSummary(std::string kind, std::string_view data);

// The second value of "pinEventScreen", a JSON text:
// {"origin":...,"kind":...,"preview":...,"length":...} for data, {"origin":...,"kind":...,"size":...,"pages":...} for a PDF.
std::string PromptEventValue(std::string_view origin, const PromptSummary& summary);

// What a request handler asks of its connection.
class PinAsker {
 public:
  virtual ~PinAsker() = default;
  // Raises the prompt showing `summary` and waits, without a limit, for the person's answer.
  // Fails as ParsePinAnswer does, or when the connection closed while it waited.
  virtual Result<PinAnswer> AskForPin(const PromptSummary& summary) = 0;
};

// The window's prompt, shared by every connection; its own thread shows one request at a time.
class PromptQueue {
 public:
  explicit PromptQueue(window::ContextHolder& window);
  ~PromptQueue() { Shutdown(); }
  // Ends the prompt's thread; requests still waiting are told there will be no answer.
  void Shutdown();
  PromptQueue(const PromptQueue&) = delete;
  PromptQueue& operator=(const PromptQueue&) = delete;

  // Runs once, on another thread: with the window's answer, or with none when the queue ends.
  using Done = std::function<void(std::optional<SecretText>)>;
  struct Delivery;
  struct Ticket {
    std::uint64_t id;
    std::shared_ptr<Delivery> delivery;
  };

  // Takes a place at the end of the queue; `eventValue` goes with "pinEventScreen". None when
  // `perOrigin` requests of `origin` are waiting already (the one showing included). After
  // Shutdown, `done` runs at once with no answer.
  std::optional<Ticket> Join(const std::string& origin, std::string eventValue, int perOrigin, Done done);
  // Gives the place up (and the screen, when it was showing). `done` does not run after this
  // returns; after an answer it changes nothing.
  void Leave(const Ticket& ticket);
  // When the ticket's prompt went up, once its answer has come.
  static std::chrono::steady_clock::time_point ShownAt(const Ticket& ticket);

 private:
  struct State;
  void Work();

  window::ContextHolder& window_;
  std::shared_ptr<State> state_;
  std::thread worker_;
};

}  // namespace orvel::ws
