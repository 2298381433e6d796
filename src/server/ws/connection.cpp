#include "server/ws/connection.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <new>
#include <optional>
#include <stdexcept>
#include <thread>

#include "logger/logger.h"
#include "server/ws/peer_user.h"
#include "server/ws/request.h"
#include "server/ws/request_types.h"
#include "utils/memory.h"

namespace orvel::ws {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

// A second message while a request waits for the PIN is never answered, only watched for the
// peer going away: it need not be large.
constexpr std::uint64_t kIgnoredMessageMax = 64 * 1024;
// What the first read on a connection asks for: a request's first lines, or a TLS hello's start.
constexpr std::size_t kFirstRead = 1536;

// The part of the budget one connection holds, given back when the connection goes.
class BudgetShare {
 public:
  explicit BudgetShare(MessageBudget& budget) : budget_(budget) {}
  ~BudgetShare() { budget_.Give(held_); }
  BudgetShare(const BudgetShare&) = delete;
  BudgetShare& operator=(const BudgetShare&) = delete;

  // Holds `total` bytes in all; false when the budget has no room for the difference.
  bool GrowTo(std::uint64_t total) {
    if (total <= held_) return true;
    if (!budget_.Take(total - held_)) return false;
    held_ = total;
    return true;
  }

 private:
  MessageBudget& budget_;
  std::uint64_t held_ = 0;
};

// A message read into a string, which the request decoder then works in. A frame's header
// announces its length before any of it arrives (Beast has refused it already when it passes
// the message limit), and the room for it is asked for at once: it is taken from the budget
// all connections share, and, unlike asio's string buffer, not zero-filled, so memory follows
// what really arrives. Room the budget or the system refuses ends the read with an error
// (Beast's buffer_overflow, from the length_error) instead of an exception out of the
// connection's loop.
class MessageBuffer {
 public:
  using const_buffers_type = net::const_buffer;
  using mutable_buffers_type = net::mutable_buffer;

  MessageBuffer(std::string& text, BudgetShare& share) : text_(text), share_(share) { text_.clear(); }

  std::size_t size() const { return size_; }
  std::size_t max_size() const { return text_.max_size(); }
  std::size_t capacity() const { return text_.capacity(); }
  const_buffers_type data() const { return {text_.data(), size_}; }
  bool overBudget() const { return overBudget_; }

  mutable_buffers_type prepare(std::size_t n) {
    if (n > PhysicalMemory() || size_ > PhysicalMemory() - n) throw std::length_error("message too large");
    if (!share_.GrowTo(size_ + n)) {
      overBudget_ = true;
      throw std::length_error("message budget spent");
    }
    try {
      ReserveForDocument(text_, size_ + n);
    } catch (const std::bad_alloc&) {
      throw std::length_error("message too large");
    }
    // The room is filled by the socket before anything reads it.
    text_.resize_and_overwrite(size_ + n, [&](char*, std::size_t) { return size_ + n; });
    return {text_.data() + size_, n};
  }
  void commit(std::size_t n) {
    size_ += std::min(n, text_.size() - size_);
    text_.resize(size_);
  }
  void consume(std::size_t n) {
    n = std::min(n, size_);
    text_.erase(0, n);
    size_ -= n;
  }

 private:
  std::string& text_;
  BudgetShare& share_;
  std::size_t size_ = 0;
  bool overBudget_ = false;
};

bool AllowedOrigin(const http::request<http::string_body>& req, const std::vector<std::string>& origins) {
  const auto origin = req.find(http::field::origin);
  if (origin == req.end()) return false;
  return std::find(origins.begin(), origins.end(), origin->value()) != origins.end();
}

// What a handshake that is refused gets: nothing when the peer was too slow or went away, a
// status otherwise. The WebSocket version goes with every refusal, as RFC 6455 §4.4 asks.
std::optional<http::status> Refusal(const error_code& read, const http::request<http::string_body>& req,
                                    const std::vector<std::string>& origins) {
  if (read == beast::error::timeout || read == http::error::end_of_stream || read == net::error::eof ||
      read == net::error::connection_reset) {
    return std::nullopt;
  }
  if (read) return http::status::bad_request;  // bytes that are not HTTP
  if (req.method() != http::verb::get) return http::status::method_not_allowed;
  if (!websocket::is_upgrade(req) || req[http::field::sec_websocket_version] != "13" ||
      req[http::field::sec_websocket_key].empty() || req.find(http::field::host) == req.end()) {
    return http::status::bad_request;
  }
  if (!AllowedOrigin(req, origins)) return http::status::forbidden;
  return std::nullopt;
}

// Runs the connection's own I/O until the operation that `start` begins has finished, and gives
// its outcome.
template <class Start>
error_code Await(net::io_context& io, Start start) {
  std::optional<error_code> outcome;
  start([&outcome](error_code ec, auto&&...) { outcome = ec; });
  io.restart();
  while (!outcome && io.run_one()) {
  }
  return outcome.value_or(net::error::operation_aborted);
}

// Another user's program is closed before it can say anything: no reply, only the close.
bool PeerIsAllowed(const tcp::socket& socket) {
  error_code localError, peerError;
  const tcp::endpoint local = socket.local_endpoint(localError), peer = socket.remote_endpoint(peerError);
  if (localError || peerError) return false;  // gone already
  const Status ours = PeerIsThisUser(local, peer);
  if (!ours) {
    logger::Line("ws: refused a connection from " + peer.address().to_string() + " port " + std::to_string(peer.port()) +
                     ":",
                 ours.error().message);
  }
  return ours.has_value();
}

// A TLS connection begins with a handshake record (content type 22), which no HTTP request
// does. The first byte alone decides: a large ClientHello spans several records, and whether
// the rest is a hello OpenSSL accepts is for OpenSSL to judge.
bool BeginsTls(const beast::flat_buffer& buffer) {
  return buffer.size() > 0 && *static_cast<const unsigned char*>(buffer.data().data()) == 0x16;
}

// One connection after its first bytes, over `Stream`: the TCP stream itself, or TLS on it.
// The bytes read so far wait in `buffer`.
template <class Stream>
class Connection : public PinAsker {
 public:
  Connection(net::io_context& io, Stream& stream, beast::flat_buffer& buffer, const Options& options,
             const Limits& limits, PromptQueue& prompts, MessageBudget& budget, ConnectionControl& control)
      : io_(io),
        stream_(stream),
        buffer_(buffer),
        options_(options),
        limits_(limits),
        prompts_(prompts),
        share_(budget),
        control_(control) {}

  void Serve() {
    if (!ReadHandshake()) return;

    ws_.emplace(stream_);
    ws_->read_message_max(limits_.messageBytes);
    if (Await([&](auto done) { ws_->async_accept(request_, done); })) return;

    // Read into a string: the request is decoded where it lies.
    std::string message;
    MessageBuffer buffer(message, share_);
    beast::get_lowest_layer(*ws_).expires_after(limits_.message);
    if (Await([&](auto done) { ws_->async_read(buffer, done); })) {
      if (buffer.overBudget()) RefuseForNow();
      return;
    }
    beast::get_lowest_layer(*ws_).expires_never();
    control_.RequestArrived();
    const bool binary = !ws_->got_text();

    std::string reply = Answer(std::move(message));
    if (peerGone_) return;
    ws_->binary(binary);
    // One frame, as browsers send theirs: a document in 4 KB frames costs a write call each.
    ws_->auto_fragment(false);
    beast::get_lowest_layer(*ws_).expires_after(limits_.reply);
    const error_code written = Await([&](auto done) { ws_->async_write(net::buffer(reply), done); });
    leftovers_.clear();
    if (written) return;
    (void)Await([&](auto done) { ws_->async_close(websocket::close_code::normal, done); });
  }

  void KeepUntilReplied(std::shared_ptr<void> leftover) override { leftovers_.push_back(std::move(leftover)); }

  Result<PinAnswer> AskForPin(const PromptSummary& summary, const crypto::ChoiceMessages& messages) override {
    const std::string origin(request_[http::field::origin]);
    const std::optional<PromptQueue::Ticket> joined = prompts_.Join(
        origin, limits_.promptsPerOrigin, [this] { net::post(io_, [this] { turn_ = true; }); },
        [this](std::optional<SecretText> answer) {
          net::post(io_, [this, answer = std::move(answer)]() mutable { answer_.emplace(std::move(answer)); });
        });
    if (!joined) return Fail("too many requests from this origin are waiting for the person's answer");
    const PromptQueue::Ticket& ticket = *joined;
    logger::Line("ws: a request waits for the person's answer");
    // The person may take as long as they like; the peer may not go away meanwhile unnoticed.
    ws_->read_message_max(kIgnoredMessageMax);
    WatchPeer();
    std::optional<PromptToken> token;
    io_.restart();
    while (!answer_ && !peerGone_) {
      if (turn_ && !token) {
        const bool stamped = pdf::IsTimeStamped(pdf::LevelFor(options_.pades, !options_.tsa.empty()));
        token.emplace(PrepareForPrompt(messages, stamped ? options_.tsa : std::string(), options_.tsaTimeout));
        prompts_.Show(ticket, PromptEventValue(origin, summary, *token));
        continue;
      }
      if (io_.run_one() == 0) break;
    }
    prompts_.Leave(ticket);
    if (!answer_) {
      logger::Line("ws: a request's page went away before the answer");
      return Fail("connection closed");
    }
    std::optional<SecretText> answer = std::move(*answer_);
    answer_.reset();
    if (!answer || !token) return Fail("the program is ending");
    if (!*token) return Fail(LeftPrompt(*token));
    auto parsed = ParsePinAnswer(std::move(*answer), (*token)->PinPad(), LeftPrompt(*token));
    if (!parsed) return parsed;
    parsed->promptShown = PromptQueue::ShownAt(ticket);
    if ((*token)->PinPad()) {
      auto loggedIn = WaitForTheReader(std::move(**token));
      if (!loggedIn) return Fail(loggedIn.error());
      parsed->token.emplace(std::move(*loggedIn));
    } else {
      parsed->token.emplace(std::move(**token));
    }
    return parsed;
  }

 private:
  // What the wait for a reader's keypad shares with the thread that logs in and with the
  // window's listener, either of which may outlive the wait.
  struct KeypadLogin {
    std::mutex lock;
    std::optional<Result<crypto::PreparedToken>> loggedIn;
    bool cancelled = false;
    std::function<void()> wake;  // empty once the wait is over
    void Wake() {
      if (wake) wake();
    }
  };

  // The login on a reader with a keypad, which waits for the person to type there. It runs on a
  // thread of its own that owns the token, while this connection waits for it, for the person
  // to give up, for the page to go away or for kPinPadWait; when the wait ends first, the module
  // is told to stop waiting for the keypad, and the thread lets the token go as soon as the
  // module does.
  Result<crypto::PreparedToken> WaitForTheReader(crypto::PreparedToken token) {
    const std::shared_ptr<crypto::ReaderWait> keypad = token.handle().readerWait();
    auto wait = std::make_shared<KeypadLogin>();
    wait->wake = [this] { net::post(io_, [] {}); };
    // Listening before the reader is asked: the person may give up at once.
    window::WindowContext& window = prompts_.window().WaitForContext();
    const window::Cancel stopListening = window.ListenOnce("pinPadCancel", [wait](window::EventValues&) {
      std::lock_guard hold(wait->lock);
      wait->cancelled = true;
      wait->Wake();
    });
    try {
      std::thread([wait, token = std::move(token)]() mutable {
        Status login = token.LogInOnTheReader();
        std::lock_guard hold(wait->lock);
        if (login) {
          wait->loggedIn.emplace(std::move(token));
        } else {
          wait->loggedIn.emplace(Fail(login.error()));
        }
        wait->Wake();
      }).detach();
    } catch (const std::system_error&) {
      stopListening();
      return Fail("no thread to wait for the reader on");
    }
    net::steady_timer limit(io_);
    bool late = false;
    limit.expires_after(kPinPadWait);
    limit.async_wait([&late](error_code ec) { late = !ec; });

    std::optional<Result<crypto::PreparedToken>> outcome;
    bool cancelled = false;
    io_.restart();
    while (!late && !peerGone_) {
      {
        std::lock_guard hold(wait->lock);
        cancelled = wait->cancelled;
        if (wait->loggedIn && !outcome) outcome.emplace(std::move(*wait->loggedIn));
        if (outcome || cancelled) wait->wake = nullptr;
      }
      if (outcome || cancelled) break;
      if (io_.run_one() == 0) break;
    }
    {
      std::lock_guard hold(wait->lock);
      wait->wake = nullptr;
    }
    stopListening();
    limit.cancel();
    if (!outcome) keypad->Cancel();
    window.Emit("pinPadDone", {});
    if (outcome) return std::move(*outcome);
    if (cancelled) return Fail(std::string(kCancelled));
    if (late) return Fail(std::string(kPinPadTooLate));
    return Fail("connection closed");
  }

  // Runs this connection's I/O until the operation that `start` begins has finished, and
  // gives its outcome.
  template <class Start>
  error_code Await(Start start) {
    return ws::Await(io_, std::move(start));
  }

  // A message that the shared budget has no room for: the peer is told to come back, with the
  // close code for that (1013) and the reason in words. The read that failed has left the
  // WebSocket unusable, so the close frame (RFC 6455 §5.5.1; a server's is not masked) is
  // written beneath it.
  void RefuseForNow() {
    static constexpr std::string_view kReason = "the service holds too many large requests; try again later";
    std::string frame = {'\x88', static_cast<char>(2 + kReason.size())};
    frame += static_cast<char>(static_cast<unsigned>(websocket::close_code::try_again_later) >> 8);
    frame += static_cast<char>(static_cast<unsigned>(websocket::close_code::try_again_later) & 0xFF);
    frame += kReason;
    beast::get_lowest_layer(*ws_).expires_after(limits_.reply);
    (void)Await([&](auto done) { net::async_write(ws_->next_layer(), net::buffer(frame), done); });
  }

  // Reads the handshake; answers it when it is refused.
  bool ReadHandshake() {
    const error_code read = Await([&](auto done) { http::async_read(stream_, buffer_, request_, done); });
    const auto status = Refusal(read, request_, options_.origins);
    if (status) Refuse(*status);
    return !read && !status;
  }

  void Refuse(http::status status) {
    http::response<http::string_body> res{status, 11};
    res.set("Sec-Websocket-Version", "13");
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = std::string(http::obsolete_reason(status));
    res.prepare_payload();
    res.keep_alive(false);
    if (!Await([&](auto done) { http::async_write(stream_, res, done); })) {
      error_code ec;
      beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_both, ec);
    }
  }

  // Keeps one read pending for as long as the request waits: it ends in an error when the
  // peer goes away; a message (which is never answered) is dropped.
  void WatchPeer() {
    ws_->async_read(ignored_, [this](error_code ec, std::size_t) {
      if (ec) {
        peerGone_ = true;
        return;
      }
      ignored_.clear();
      WatchPeer();
    });
  }

  std::string Answer(std::string message) {
    auto request = DecodeRequest(std::move(message));
    if (!request) return ResponseError(request.error().message);
    logger::Line(DescribeRequest(*request));
    return Dispatch(*request);
  }

  std::string Dispatch(Request& request) {
    const RequestType* type = FindRequestType(request.SignType);
    if (type == nullptr) return ResponseError("unknown type.");
    return type->handler(*this, request, *type, options_);
  }

  net::io_context& io_;
  Stream& stream_;
  beast::flat_buffer& buffer_;
  std::optional<websocket::stream<Stream&>> ws_;
  http::request<http::string_body> request_;
  beast::flat_buffer ignored_;
  std::optional<std::optional<SecretText>> answer_;
  std::vector<std::shared_ptr<void>> leftovers_;  // what goes once the reply has been written
  bool turn_ = false;  // the prompt's turn has come
  bool peerGone_ = false;
  const Options& options_;
  const Limits& limits_;
  PromptQueue& prompts_;
  BudgetShare share_;
  ConnectionControl& control_;
};

}  // namespace

bool MessageBudget::Take(std::uint64_t n) {
  std::uint64_t used = used_.load();
  do {
    if (n > limit_ || used > limit_ - n) return false;
  } while (!used_.compare_exchange_weak(used, used + n));
  return true;
}

void ServeConnection(net::io_context& io, tcp::socket socket, const Options& options, const Limits& limits,
                     PromptQueue& prompts, MessageBudget& budget, ConnectionControl& control, TlsContext* tls) {
  beast::tcp_stream tcp(std::move(socket));
  // The socket under whatever operation waits on it; only this thread moves or closes it.
  tcp::socket* lowest = &tcp.socket();
  control.Opened([&io, &lowest] {
    net::post(io, [&lowest] {
      error_code ec;
      lowest->close(ec);
    });
  });
  // After Opened: a connection still being looked into may be closed to make room.
  if (!PeerIsAllowed(tcp.socket())) {
    control.Finished();
    return;
  }
  error_code ec;
  // Small frames go out at once: the reply and the close frame would otherwise wait on the
  // peer's delayed acknowledgement.
  tcp.socket().set_option(tcp::no_delay(true), ec);
  // From the connection to the WebSocket, TLS included.
  tcp.expires_after(limits.handshake);

  // One port, both schemes: the first byte says which; the bytes read to tell wait in `buffer`.
  beast::flat_buffer buffer;
  if (tls != nullptr) {
    std::size_t read = 0;
    const error_code first = Await(io, [&](auto done) {
      tcp.async_read_some(buffer.prepare(kFirstRead), [done, &read](error_code e, std::size_t n) mutable {
        read = n;
        done(e);
      });
    });
    if (first) {
      control.Finished();
      return;
    }
    buffer.commit(read);
  }
  if (tls == nullptr || !BeginsTls(buffer)) {
    Connection<beast::tcp_stream>(io, tcp, buffer, options, limits, prompts, budget, control).Serve();
  } else {
    beast::ssl_stream<beast::tcp_stream> tlsStream(std::move(tcp), *tls);
    lowest = &beast::get_lowest_layer(tlsStream).socket();
    std::size_t used = 0;
    const error_code handshake = Await(io, [&](auto done) {
      tlsStream.async_handshake(net::ssl::stream_base::server, buffer.data(),
                                [done, &used](error_code e, auto... n) mutable {
                                  ((used = n), ...);  // the bytes of `buffer` the handshake took
                                  done(e);
                                });
    });
    if (!handshake) {
      buffer.consume(used);
      Connection<beast::ssl_stream<beast::tcp_stream>>(io, tlsStream, buffer, options, limits, prompts, budget, control)
          .Serve();
    }
  }
  control.Finished();
}

}  // namespace orvel::ws
