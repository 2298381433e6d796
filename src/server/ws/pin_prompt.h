#pragma once
// The PIN prompt handshake: a request raises "pinEventScreen" in the window and waits for the
// page's "runtime-api" answer, {"pin":...,"serialNumber":...}. Requests take turns: one prompt
// shows at a time, in the order the requests came, and each answer serves exactly the request
// that was showing. When a request's turn comes it first prepares the token (see
// crypto::PreparedToken): the prompt shows the certificates and the PIN state that reading
// found, and the token stays the request's while the person types, so that after the answer
// only the login and the signature remain. A request whose connection closes leaves its place,
// and the screen too when it was showing ("pinEventCancel"), so the person's answer never goes
// to a dead request.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "crypto/pin.h"
#include "crypto/prepared_token.h"
#include "utils/result.h"
#include "utils/secret.h"
#include "window/context_holder.h"

namespace orvel::ws {

struct PinAnswer {
  crypto::Pin pin;           // empty when the reader's keypad takes it
  std::string serialNumber;  // the serial text of the chosen certificate
  // When the request's turn at the prompt began (its token was read then, and its CRLs asked
  // for): what began from then on belongs to this request. An answer that came some other way
  // counts from the moment it was read.
  std::chrono::steady_clock::time_point promptShown = std::chrono::steady_clock::now();
  // The token as it was read for the prompt, held until the request ends.
  std::optional<crypto::PreparedToken> token;
};

// What the web page is told when the person leaves the prompt with Back or Escape; the page
// answers {"cancel":true} then. Also when the person gives up typing on the reader's keypad.
inline constexpr std::string_view kCancelled = "Хэрэглэгч гарын үсэг зурахыг цуцаллаа.";

// On a reader with a keypad the PIN is typed there after the answer. The page waits for
// "pinPadDone" (the login has ended, whichever way), and may give up with "pinPadCancel"; the
// request waits at most this long for the person.
inline constexpr std::chrono::seconds kPinPadWait{120};
inline constexpr std::string_view kPinPadTooLate =
    "Картын уншигчийн товчлуураар пин код оруулах хугацаа дууслаа.";

// The window's answer: fails with "json decode failure" when it is not a JSON object, with
// `left` when the person left the prompt, or with "enter your pin and choose cert" when the
// serial number is missing or empty, or the PIN is and the token has no `pinPad` to take it.
Result<PinAnswer> ParsePinAnswer(SecretText answer, bool pinPad = false,
                                 const Error& left = Error{std::string(kCancelled)});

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

// The token as the prompt shows it: its certificates, its PIN state and whether its reader has a
// keypad, or why it could not be read.
using PromptToken = Result<crypto::PreparedToken>;

// The second value of "pinEventScreen", a JSON text:
// {"origin":...,"kind":...,"preview":...,"length":...,"token":...} for data,
// {"origin":...,"kind":...,"size":...,"pages":...,"token":...} for a PDF, where "token" is
// {"certificates":[...],"pinStatus":"ok"|"countLow"|"finalTry"|"locked","pinPad":false} or
// {"error":...}.
std::string PromptEventValue(std::string_view origin, const PromptSummary& summary, const PromptToken& token);

// Reads the token for a prompt about to show (`messages` words the failures), and starts
// fetching what signing with its certificates will check while the person types: their chains'
// CRLs, and the chain of `timeStampAuthority` (empty: none) with its CRLs, asked of it within
// `timeStampTimeout`.
PromptToken PrepareForPrompt(const crypto::ChoiceMessages& messages, const std::string& timeStampAuthority,
                             std::chrono::milliseconds timeStampTimeout);

// The request's outcome when the person leaves the prompt without answering: why the token
// could not be used when the prompt showed that (it could not be read, its PIN is locked), else
// kCancelled.
Error LeftPrompt(const PromptToken& token);

// What a request handler asks of its connection.
class PinAsker {
 public:
  virtual ~PinAsker() = default;
  // Keeps `leftover` (a token still logged in, say) until the reply has gone out, and then lets
  // it go: the page is answered as soon as its signature exists, and the token's logout and
  // finalize follow.
  virtual void KeepUntilReplied(std::shared_ptr<void> leftover) = 0;
  // Raises the prompt showing `summary` and waits, without a limit, for the person's answer,
  // which carries the token prepared when the prompt went up. `messages` words the failures to
  // read the token. Fails as ParsePinAnswer and LeftPrompt do, or when the connection closed
  // while it waited.
  virtual Result<PinAnswer> AskForPin(const PromptSummary& summary, const crypto::ChoiceMessages& messages) = 0;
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

  // Runs once, on the queue's thread, when the request's turn comes: the request then makes
  // what the prompt shows and gives it to Show.
  using Turn = std::function<void()>;
  // Runs once, on another thread: with the window's answer, or with none when the queue ends.
  using Done = std::function<void(std::optional<SecretText>)>;
  struct Delivery;
  struct Ticket {
    std::uint64_t id;
    std::shared_ptr<Delivery> delivery;
  };

  // Takes a place at the end of the queue. None when `perOrigin` requests of `origin` are
  // waiting already (the one showing included). After Shutdown, `done` runs at once with no
  // answer.
  std::optional<Ticket> Join(const std::string& origin, int perOrigin, Turn turn, Done done);
  // After the ticket's turn came: raises the prompt, with `eventValue` going with
  // "pinEventScreen". The next request's turn waits for this or for Leave.
  void Show(const Ticket& ticket, std::string eventValue);
  // Gives the place up (and the screen, when it was showing). `done` does not run after this
  // returns; after an answer it changes nothing.
  void Leave(const Ticket& ticket);
  // When the ticket's prompt went up, once its answer has come.
  static std::chrono::steady_clock::time_point ShownAt(const Ticket& ticket);

  // The window the prompt shows in, for what a request says to it after the answer (the wait
  // for a reader's keypad).
  window::ContextHolder& window() { return window_; }

 private:
  struct State;
  void Work();

  window::ContextHolder& window_;
  std::shared_ptr<State> state_;
  std::thread worker_;
};

}  // namespace orvel::ws
