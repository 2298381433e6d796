#include "server/ws/pin_prompt.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "crypto/login.h"
#include "pdf/writer/authority.h"
#include "utils/json.h"
#include "utils/pki.h"
#include "utils/utf8.h"

namespace orvel::ws {
namespace {

// What the prompt shows of data to be signed: enough to read, while a megabyte of it is not
// pushed through the window's bridge whole.
constexpr size_t kPreviewCharacters = 10'000;
// How often the prompt's thread looks up from waiting for the window, to see if it should end.
constexpr std::chrono::milliseconds kWindowPoll{200};

std::string_view TextMember(const JsonValue& object, std::string_view key) {
  const auto value = object.Find(key);
  return value && value->IsString() ? value->Text() : std::string_view();
}

}  // namespace

Result<PinAnswer> ParsePinAnswer(SecretText answer, bool pinPad, const Error& left) {
  // Parsed in place, so the PIN's only other copy is the Pin itself; the text is wiped as it goes.
  JsonDocument document;
  if (!document.Parse(answer.data(), answer.size()) || !document.Root().IsObject()) {
    return Fail("json decode failure");
  }
  const JsonValue object = document.Root();
  if (const auto cancel = object.Find("cancel"); cancel && cancel->IsBool() && cancel->Bool()) {
    return Fail(left);
  }
  PinAnswer result{crypto::Pin(TextMember(object, "pin")), std::string(TextMember(object, "serialNumber"))};
  if ((result.pin.empty() && !pinPad) || result.serialNumber.empty()) return Fail("enter your pin and choose cert");
  return result;
}

PromptSummary DataSummary(std::string kind, std::string_view data) {
  size_t end = 0, characters = 0;
  for (size_t at = 0; at < data.size(); ++characters) {
    at += DecodeUtf8(data, at).second;
    if (characters < kPreviewCharacters) end = at;
  }
  return PromptSummary{.kind = std::move(kind), .preview = std::string(data.substr(0, end)), .length = characters};
}

namespace {

void WriteToken(JsonWriter& w, const PromptToken& token) {
  w.BeginObject();
  if (!token) {
    w.Member("error", token.error().message);
  } else {
    w.Key("certificates");
    crypto::WriteJson(w, token->certificates());
    w.Member("pinStatus", crypto::PinStatus(token->info().flags)).Key("pinPad").Bool(token->PinPad());
  }
  w.EndObject();
}

}  // namespace

PromptToken PrepareForPrompt(const crypto::ChoiceMessages& messages, const std::string& timeStampAuthority,
                             std::chrono::milliseconds timeStampTimeout) {
  if (!timeStampAuthority.empty()) pdf::LearnAuthorityAhead(timeStampAuthority, timeStampTimeout);
  auto token = crypto::PreparedToken::Prepare(messages);
  if (token) {
    std::vector<Bytes> certificates;
    for (const auto& c : token->certificates()) certificates.push_back(c.Value);
    pki::PrefetchRevocation(certificates);
  }
  return token;
}

Error LeftPrompt(const PromptToken& token) {
  if (!token) return token.error();
  if (token->info().flags & CKF_USER_PIN_LOCKED) {
    return crypto::GetPinErrorDescription(crypto::Pkcs11Error(CKR_PIN_LOCKED));
  }
  return Error{std::string(kCancelled)};
}

std::string PromptEventValue(std::string_view origin, const PromptSummary& summary, const PromptToken& token) {
  JsonWriter w;
  w.BeginObject().Member("origin", origin).Member("kind", summary.kind);
  if (summary.size) {
    w.Member("size", static_cast<double>(*summary.size)).Key("pages");
    if (summary.pages) {
      w.Number(*summary.pages);
    } else {
      w.Null();
    }
  } else {
    w.Member("preview", summary.preview).Member("length", static_cast<double>(summary.length));
  }
  w.Key("token");
  WriteToken(w, token);
  return w.EndObject().Take();
}

// --- the queue ---------------------------------------------------------------------------

struct PromptQueue::Delivery {
  std::mutex lock;
  Turn turn;
  Done done;
  bool open = true;
  std::chrono::steady_clock::time_point shown{};

  void MarkShown() {
    std::lock_guard hold(lock);
    shown = std::chrono::steady_clock::now();
  }

  void Begin() {
    std::lock_guard hold(lock);
    if (open) turn();
  }
  void Deliver(std::optional<SecretText> answer) {
    std::lock_guard hold(lock);
    if (!open) return;
    open = false;
    done(std::move(answer));
  }
  void Close() {
    std::lock_guard hold(lock);  // waits for a delivery under way
    open = false;
  }
};

struct PromptQueue::State {
  struct Entry {
    std::uint64_t id;
    std::string origin;
    std::shared_ptr<Delivery> delivery;
  };

  std::mutex lock;
  std::condition_variable changed;
  std::deque<Entry> waiting;
  std::uint64_t nextId = 1;
  std::uint64_t showing = 0;  // 0: none
  std::string showingOrigin;
  std::optional<std::string> eventValue;  // what the one whose turn it is shows
  std::optional<SecretText> answer;
  bool showingLeft = false;
  bool stopping = false;
};

PromptQueue::PromptQueue(window::ContextHolder& window)
    : window_(window), state_(std::make_shared<State>()), worker_([this] { Work(); }) {}

void PromptQueue::Shutdown() {
  if (!worker_.joinable()) return;
  {
    std::lock_guard hold(state_->lock);
    state_->stopping = true;
  }
  state_->changed.notify_all();
  worker_.join();
}

std::optional<PromptQueue::Ticket> PromptQueue::Join(const std::string& origin, int perOrigin, Turn turn, Done done) {
  auto delivery = std::make_shared<Delivery>();
  delivery->turn = std::move(turn);
  delivery->done = std::move(done);
  std::uint64_t id;
  bool ended;
  {
    std::lock_guard hold(state_->lock);
    const auto sameOrigin = std::count_if(state_->waiting.begin(), state_->waiting.end(),
                                          [&](const State::Entry& e) { return e.origin == origin; }) +
                            (state_->showing != 0 && state_->showingOrigin == origin ? 1 : 0);
    if (sameOrigin >= perOrigin) return std::nullopt;
    id = state_->nextId++;
    ended = state_->stopping;
    if (!ended) state_->waiting.push_back({id, origin, delivery});
  }
  // Nobody shows a prompt any more: no answer, at once.
  if (ended) delivery->Deliver(std::nullopt);
  state_->changed.notify_all();
  return Ticket{id, delivery};
}

void PromptQueue::Show(const Ticket& ticket, std::string eventValue) {
  {
    std::lock_guard hold(state_->lock);
    if (state_->showing != ticket.id) return;
    state_->eventValue = std::move(eventValue);
  }
  state_->changed.notify_all();
}

void PromptQueue::Leave(const Ticket& ticket) {
  {
    std::lock_guard hold(state_->lock);
    if (state_->showing == ticket.id) {
      state_->showingLeft = true;
    } else {
      std::erase_if(state_->waiting, [&](const State::Entry& e) { return e.id == ticket.id; });
    }
  }
  state_->changed.notify_all();
  ticket.delivery->Close();
}

std::chrono::steady_clock::time_point PromptQueue::ShownAt(const Ticket& ticket) {
  std::lock_guard hold(ticket.delivery->lock);
  // Never shown: nothing began before now for it.
  if (ticket.delivery->shown == std::chrono::steady_clock::time_point{}) return std::chrono::steady_clock::now();
  return ticket.delivery->shown;
}

void PromptQueue::Work() {
  State& s = *state_;
  std::unique_lock hold(s.lock);
  while (true) {
    s.changed.wait(hold, [&] { return s.stopping || !s.waiting.empty(); });
    if (s.stopping) break;

    // Requests that come before the window has started wait for it.
    hold.unlock();
    window::WindowContext* window = window_.WaitForContext(kWindowPoll);
    hold.lock();
    if (window == nullptr || s.waiting.empty()) continue;

    State::Entry entry = std::move(s.waiting.front());
    s.waiting.pop_front();
    s.showing = entry.id;
    s.showingOrigin = entry.origin;
    s.eventValue.reset();
    s.answer.reset();
    s.showingLeft = false;
    hold.unlock();

    // The request makes what its prompt shows (it reads the token, and starts fetching CRLs)
    // before the prompt goes up: that belongs to the prompt's time.
    entry.delivery->MarkShown();
    entry.delivery->Begin();
    hold.lock();
    s.changed.wait(hold, [&] { return s.stopping || s.eventValue || s.showingLeft; });
    if (!s.eventValue) {
      const bool stopping = s.stopping;
      s.showing = 0;
      hold.unlock();
      if (stopping) entry.delivery->Deliver(std::nullopt);
      hold.lock();
      continue;
    }
    const std::string eventValue = std::move(*s.eventValue);
    s.eventValue.reset();
    hold.unlock();

    // The answer is kept only while its request is the one showing; a late one is wiped.
    const window::Cancel cancel = window->ListenOnce(
        "runtime-api", [weak = std::weak_ptr<State>(state_), id = entry.id](window::EventValues& values) {
          SecretText text = values.empty() ? SecretText() : SecretText::Taking(values.front());
          const auto state = weak.lock();
          if (!state) return;
          {
            std::lock_guard hold(state->lock);
            if (state->showing != id) return;
            state->answer = std::move(text);
          }
          state->changed.notify_all();
        });
    window->Emit("pinEventScreen", {"", eventValue});

    hold.lock();
    s.changed.wait(hold, [&] { return s.stopping || s.answer || s.showingLeft; });
    std::optional<SecretText> answer = std::move(s.answer);
    s.answer.reset();
    const bool left = s.showingLeft;
    s.showing = 0;
    hold.unlock();

    cancel();
    if (answer) {
      entry.delivery->Deliver(std::move(answer));
    } else if (left) {
      window->Emit("pinEventCancel", {});
    } else {
      entry.delivery->Deliver(std::nullopt);
    }
    hold.lock();
  }
  // Ending: nobody waiting will get an answer.
  std::deque<State::Entry> left = std::move(s.waiting);
  hold.unlock();
  for (auto& e : left) e.delivery->Deliver(std::nullopt);
}

}  // namespace orvel::ws
