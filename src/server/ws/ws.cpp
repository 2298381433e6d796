#include "server/ws/ws.h"

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>

#include "logger/logger.h"
#include "server/ws/connection.h"
#include "server/ws/local_certificate.h"
#include "server/ws/trust.h"
#include "utils/app.h"

namespace orvel::ws {

namespace net = boost::asio;
using tcp = net::ip::tcp;

class Listener {
 public:
  net::io_context io;
  tcp::acceptor acceptor{io};
};

namespace {

// Splits "host:port" ("[::1]:59001" too); an empty host means every interface.
Result<tcp::endpoint> ResolveAddress(net::io_context& io, const std::string& addr) {
  const auto colon = addr.rfind(':');
  if (colon == std::string::npos) return Fail("listen tcp " + addr + ": address " + addr + ": missing port in address");
  std::string host = addr.substr(0, colon);
  const std::string port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "0.0.0.0";
  boost::system::error_code ec;
  tcp::resolver resolver(io);
  const auto results = resolver.resolve(host, port, tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) return Fail("listen tcp " + addr + ": " + (ec ? ec.message() : "no address"));
  return results.begin()->endpoint();
}

// TLS 1.2 offers the AEAD suites of Mozilla's "intermediate" profile that an ECDSA certificate
// serves, and no CBC suite (their padding check leaks timing: LUCKY13); TLS 1.3 has AEAD suites
// alone, in the same profile's order. The server's order decides, not the client's.
constexpr char kTls12Suites[] = "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305";
constexpr char kTls13Suites[] = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

Status ChooseSuites(TlsContext& context) {
  SSL_CTX* native = context.native_handle();
  SSL_CTX_set_options(native, SSL_OP_CIPHER_SERVER_PREFERENCE);
  if (SSL_CTX_set_cipher_list(native, kTls12Suites) != 1 || SSL_CTX_set_ciphersuites(native, kTls13Suites) != 1) {
    return Fail("tls: the cipher suites are not available in this OpenSSL");
  }
  return {};
}

}  // namespace

Result<std::shared_ptr<TlsContext>> TlsContextFor(const std::string& certificatePath, const std::string& keyPath) {
  auto context = std::make_shared<TlsContext>(TlsContext::tls_server);
  boost::system::error_code ec;
  context->set_options(TlsContext::default_workarounds | TlsContext::no_sslv2 | TlsContext::no_sslv3 |
                           TlsContext::no_tlsv1 | TlsContext::no_tlsv1_1 | TlsContext::single_dh_use,
                       ec);
  if (!ec) context->use_certificate_chain_file(certificatePath, ec);
  if (!ec) context->use_private_key_file(keyPath, TlsContext::pem, ec);
  if (ec) return Fail("tls: " + ec.message());
  if (auto suites = ChooseSuites(*context); !suites) return Fail(suites.error());
  return context;
}

Result<std::shared_ptr<Listener>> Listen(const std::string& addr) {
  auto listener = std::make_shared<Listener>();
  auto endpoint = ResolveAddress(listener->io, addr);
  if (!endpoint) return Fail(endpoint.error());
  boost::system::error_code ec;
  auto& acceptor = listener->acceptor;
  acceptor.open(endpoint->protocol(), ec);
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(*endpoint, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return Fail("listen tcp " + addr + ": bind: " + ec.message());
  return listener;
}

std::uint16_t Port(const Listener& listener) {
  return listener.acceptor.local_endpoint().port();
}

// --- the server --------------------------------------------------------------------------

struct Server::Impl {
  Impl(std::shared_ptr<Listener> listener, Options options, window::ContextHolder& window, Limits limits,
       std::shared_ptr<TlsContext> tls)
      : listener(std::move(listener)),
        options(std::move(options)),
        limits(limits),
        tls(std::move(tls)),
        budget(limits.budgetBytes),
        prompts(window) {}

  // A connection's own I/O context with its socket; the socket goes first.
  struct Accepted {
    std::unique_ptr<net::io_context> io;
    tcp::socket socket;
  };

  // A connection being served, oldest first: whether it may still be closed to make room.
  struct Served {
    std::uint64_t id;
    bool hasRequest = false;
    bool closing = false;
    std::function<void()> close;  // set once the connection can be closed
  };

  // What one connection tells the server about itself.
  class Control : public ConnectionControl {
   public:
    Control(Impl& server, std::uint64_t id) : server_(server), id_(id) {}
    void Opened(std::function<void()> close) override {
      server_.Update(id_, [&](Served& s) { s.close = std::move(close); });
    }
    void RequestArrived() override {
      server_.Update(id_, [](Served& s) { s.hasRequest = true; });
    }
    void Finished() override { server_.Finished(id_); }

   private:
    Impl& server_;
    std::uint64_t id_;
  };

  void AcceptNext() {
    auto io = std::make_unique<net::io_context>(1);
    net::io_context& connectionIo = *io;
    listener->acceptor.async_accept(
        connectionIo, [this, io = std::move(io)](boost::system::error_code ec, tcp::socket socket) mutable {
          if (ec == net::error::operation_aborted || !listener->acceptor.is_open()) return;
          if (ec) {
            // Out of descriptors and the like: give the system a moment instead of spinning.
            retry.expires_after(std::chrono::milliseconds(50));
            retry.async_wait([this](boost::system::error_code) { AcceptNext(); });
            return;
          }
          Start(Accepted{std::move(io), std::move(socket)});
          AcceptNext();
        });
  }

  // At the cap, the oldest connection still without its request is closed to make room: peers
  // that connect and say nothing cannot keep web pages out. When every connection has sent its
  // request, the new one is closed at once. A thread that cannot start closes its connection
  // and nothing else.
  void Start(Accepted accepted) {
    std::uint64_t id;
    {
      std::lock_guard hold(lock);
      const long closing = std::count_if(served.begin(), served.end(), [](const Served& s) { return s.closing; });
      if (static_cast<long>(served.size()) - closing >= limits.connections && CloseWithoutRequest(1) == 0) return;
      id = nextId++;
      served.push_back(Served{id});
    }
    try {
      std::thread([this, id, accepted = std::move(accepted)]() mutable {
        Control control(*this, id);
        ServeConnection(*accepted.io, std::move(accepted.socket), options, limits, prompts, budget, control,
                        tls.get());
      }).detach();
    } catch (const std::system_error& e) {
      logger::Line("ws: no thread for a connection:", e.what());
      Finished(id);
    }
  }

  // Under the lock: closes up to `most` connections that have not sent their request, oldest
  // first, and gives how many.
  int CloseWithoutRequest(int most) {
    int closed = 0;
    for (Served& s : served) {
      if (closed == most) break;
      if (s.hasRequest || s.closing || !s.close) continue;
      s.closing = true;
      s.close();
      ++closed;
    }
    return closed;
  }

  template <class Change>
  void Update(std::uint64_t id, Change change) {
    std::lock_guard hold(lock);
    for (Served& s : served) {
      if (s.id == id) change(s);
    }
  }

  void Finished(std::uint64_t id) {
    {
      std::lock_guard hold(lock);
      std::erase_if(served, [&](const Served& s) { return s.id == id; });
    }
    idle.notify_all();
  }

  std::shared_ptr<Listener> listener;
  const Options options;
  const Limits limits;
  const std::shared_ptr<TlsContext> tls;
  MessageBudget budget;
  net::steady_timer retry{listener->io};
  std::mutex lock;
  std::condition_variable idle;
  std::list<Served> served;
  std::uint64_t nextId = 1;
  std::thread accepting;
  // Last, so it goes first: its waits end before the connections are waited for.
  PromptQueue prompts;
};

Server::Server(std::shared_ptr<Listener> listener, Options options, window::ContextHolder& window, Limits limits,
               std::shared_ptr<TlsContext> tls)
    : impl_(std::make_unique<Impl>(std::move(listener), std::move(options), window, limits, std::move(tls))) {
  impl_->AcceptNext();
  impl_->accepting = std::thread([impl = impl_.get()] { impl->listener->io.run(); });
}

Server::~Server() {
  Stop();
}

void Server::Stop() {
  EndServing();
  std::unique_lock hold(impl_->lock);
  impl_->idle.wait(hold, [&] { return impl_->served.empty(); });
}

bool Server::Stop(std::chrono::milliseconds grace) {
  EndServing();
  std::unique_lock hold(impl_->lock);
  return impl_->idle.wait_for(hold, grace, [&] { return impl_->served.empty(); });
}

void Server::EndServing() {
  if (impl_->accepting.joinable()) {
    net::post(impl_->listener->io, [impl = impl_.get()] {
      boost::system::error_code ec;
      impl->listener->acceptor.close(ec);
      impl->retry.cancel();
    });
    impl_->accepting.join();
  }
  impl_->prompts.Shutdown();
  // Nothing of theirs has been saved yet: they can go at once.
  std::lock_guard hold(impl_->lock);
  impl_->CloseWithoutRequest(std::numeric_limits<int>::max());
}

void Server::Wait() {
  if (impl_->accepting.joinable()) impl_->accepting.join();
}

namespace {

// The service's TLS with this user's loopback certificate, or none (then ws:// alone, which
// Chromium and Firefox accept from https pages) with the reason in the log. A certificate made
// anew is trusted where the old one was on a thread of its own: on macOS the keychain waits for
// the person's password, and the service does not.
std::shared_ptr<TlsContext> LoopbackTls() {
  auto directory = ConfigDirectory();
  auto certificate = directory ? EnsureLocalCertificate(*directory) : Result<LocalCertificate>(Fail(directory.error()));
  auto context = certificate ? TlsContextFor(certificate->certificatePath, certificate->keyPath)
                             : Result<std::shared_ptr<TlsContext>>(Fail(certificate.error()));
  if (!context) {
    logger::Line("ws: serving ws:// only, without TLS:", context.error().message);
    return nullptr;
  }
  if (certificate->made) {
    std::thread([directory = *directory, certificate = *certificate] {
      if (auto renewed = RenewTrust(directory, certificate); !renewed) {
        logger::Line("loopback certificate: the new one is not trusted where the old one was:",
                     renewed.error().message);
      }
    }).detach();
  }
  return *context;
}

}  // namespace

void ProgramService::Run(const Options& options, window::ContextHolder& window) {
  auto listener = Listen(options.addr);
  if (!listener) logger::Fatal(listener.error().message);
  // The address is this copy's alone now: what requests of a killed earlier run left can go.
  if (const int removed = RemoveStaleTmpFiles(); removed > 0) {
    logger::Line("ws: removed " + std::to_string(removed) + " files an earlier run's requests left");
  }
  if (options.origins.empty()) logger::Line("ws: no allowed origins are set: every WebSocket handshake is refused");
  auto tls = LoopbackTls();

  std::unique_lock hold(lock_);
  if (state_ != State::Starting) return;
  Server server(std::move(*listener), options, window, Limits{}, std::move(tls));
  state_ = State::Serving;
  changed_.wait(hold, [&] { return state_ == State::Ending; });
  hold.unlock();

  if (!server.Stop(grace_)) logger::Line("ws: ending while requests are still under way");
  if (const int removed = RemoveStaleTmpFiles(); removed > 0) {
    logger::Line("ws: removed " + std::to_string(removed) + " files of requests under way");
  }
  hold.lock();
  state_ = State::Ended;
  hold.unlock();
  changed_.notify_all();
  // The connections still under way use the server: it goes when they have ended.
}

void ProgramService::End(std::chrono::milliseconds grace) {
  std::unique_lock hold(lock_);
  if (state_ == State::Starting) {
    state_ = State::Ended;
    return;
  }
  if (state_ == State::Serving) {
    state_ = State::Ending;
    grace_ = grace;
    changed_.notify_all();
  }
  changed_.wait(hold, [&] { return state_ == State::Ended; });
}

}  // namespace orvel::ws
