#pragma once
// What the service tests share: a server on a free port with a scripted window and a SoftHSM
// token, and requests written as JSON.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/app.h"
#include "logger/logger.h"
#include "server/ws/pin_prompt.h"
#include "server/ws/request.h"
#include "server/ws/ws.h"
#include "support/files.h"
#include "support/openssl_helpers.h"
#include "support/scripted_window.h"
#include "support/softhsm.h"
#include "support/temp_home.h"
#include "support/ws_client.h"
#include "utils/base64.h"

namespace orvel::ws {

namespace http = boost::beast::http;
using json = nlohmann::json;

inline constexpr char kDebugCopy[] = "/tmp/orvel_debug_signed.pdf";

inline const std::string kOne(kSignTypeOne);
inline const std::string kTwo(kSignTypeTwo);
inline const std::string kThree(kSignTypeThree);

inline std::string PinAnswerFor(const std::string& user, const std::string& pin = test::kUserPin) {
  return json{{"pin", pin}, {"serialNumber", test::User(user).serialText}}.dump();
}

inline std::string SignRequest(const std::string& type, const json& data, const std::string& cert = "") {
  json r{{"type", type}, {"data", data}};
  if (!cert.empty()) r["cert"] = cert;
  return r.dump();
}

class Service : public test::TokenTest {
 protected:
  void SetUp() override {
    TokenTest::SetUp();
    // Every AES key the token makes has a known value: the run's secret scan looks for it.
    SetScenario("a token\na fixed-aes-key\n");
    logger::OpenLogFile();
    api_.SetContext(&window_);
    Start(api_);
  }
  // The servers end first: a request lets go of the token after its reply, and the token must be
  // let go before the test's SoftHSM is reset.
  void TearDown() override {
    if (HasFailure()) PrintWhatHappened();
    servers_.clear();
    TokenTest::TearDown();
  }

  // A test that failed says what the service logged, what the window was sent and what the token
  // was asked: a failure that comes only now and then can be read from its one run.
  void PrintWhatHappened() {
    std::string events;
    for (const auto& name : window_.Emitted()) events += " " + name;
    std::string calls;
    for (const auto& call : Journal()) calls += "  " + call + "\n";
    std::fprintf(stderr, "--- the service's log:\n%s--- the window's events:%s\n--- the token's calls:\n%s", Log().c_str(),
                 events.c_str(), calls.c_str());
  }

  // A server on a free port of `address` that serves ws:// and wss:// alike, as the program's
  // does.
  void Start(window::ContextHolder& window, const std::string& address = "127.0.0.1") {
    auto listener = Listen(address + ":0");
    ASSERT_TRUE(listener) << listener.error().message;
    port_ = Port(**listener);
    if (!tls_) {
      certificate_ = test::MakeLoopbackCertificate(home_.path());
      auto tls = TlsContextFor(certificate_.first, certificate_.second);
      ASSERT_TRUE(tls) << tls.error().message;
      tls_ = *tls;
    }
    servers_.push_back(std::make_unique<Server>(*listener, options_, window, Limits{}, tls_));
  }

  std::string Log() { return test::ReadLog(home_.path()); }
  // Waits (at most 20 s) until the log holds `text` `times` times.
  bool WaitForLog(const std::string& text, size_t times = 1) {
    const auto count = [&] {
      const std::string log = Log();
      size_t n = 0;
      for (size_t at = 0; (at = log.find(text, at)) != std::string::npos; at += text.size()) ++n;
      return n;
    };
    for (int i = 0; i < 400; ++i) {
      if (count() >= times) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "the log never held \"" << text << "\" " << times << " times:\n" << Log();
    return false;
  }
  // The log line of a request that joined the queue of the PIN prompt.
  static constexpr char kQueued[] = "ws: a request waits for the person's answer";
  // And of one whose page went away while it waited.
  static constexpr char kLeft[] = "ws: a request's page went away before the answer";

  json Ask(const std::string& message) { return json::parse(test::Exchange(port_, message).text); }

  // What the token is asked once the person has answered: `message` sent, its prompt waited for
  // (the `prompt`th event), answered with `answer`; the calls of vendor a from the answer on,
  // without their results, and the reply.
  std::pair<std::vector<std::string>, json> CallsAfterTheAnswer(const std::string& message, size_t prompt,
                                                                  const std::string& answer) {
    test::PendingRequest request(port_, message);
    window_.WaitForEmitted(prompt);
    const size_t before = Journal().size();
    window_.Answer(answer);
    const json reply = json::parse(request.Reply());
    // The reply goes out before the token is let go: the calls until its finalize.
    const auto finalized = [&] {
      const auto journal = Journal();
      return std::find(journal.begin() + static_cast<long>(std::min(before, journal.size())), journal.end(),
                       "a C_Finalize 0x0") != journal.end();
    };
    for (int i = 0; i < 400 && !finalized(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::vector<std::string> calls;
    const auto journal = Journal();
    for (size_t i = before; i < journal.size(); ++i) {
      if (journal[i].starts_with("a C_")) calls.push_back(journal[i].substr(2, journal[i].find(' ', 2) - 2));
    }
    return {calls, reply};
  }

  test::TempHome home_;
  std::pair<std::string, std::string> certificate_;  // the TLS certificate and key
  std::shared_ptr<boost::asio::ssl::context> tls_;
  test::ScriptedWindow window_;
  window::ContextHolder api_;
  Options options_{"127.0.0.1:0", {test::kAllowedOrigin}};
  unsigned short port_ = 0;
  std::vector<std::unique_ptr<Server>> servers_;  // last: they stop before what they serve goes
};

// Documents in the home directory, the signed copies and stamp files included.
inline std::vector<std::string> DocumentsIn(const std::filesystem::path& home) {
  std::vector<std::string> found;
  for (const auto& e : std::filesystem::directory_iterator(home)) {
    const std::string name = e.path().filename().string();
    if (name.find(".pdf") != std::string::npos || name.find(".png") != std::string::npos) found.push_back(name);
  }
  return found;
}

}  // namespace orvel::ws
