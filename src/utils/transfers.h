#pragma once
// Transfers that run on threads of their own while their owner goes on (fetching CRLs and OCSP
// answers ahead of the checks that need them), and that the owner stops and waits for as it
// goes, so that no transfer outlives what it uses. Every transfer shares the owner's limits.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "utils/http.h"

namespace orvel {

class Transfers : public std::enable_shared_from_this<Transfers> {
 public:
  // Made shared: the transfers' threads hold it while they run.
  static std::shared_ptr<Transfers> Make(http::Limits limits) {
    return std::shared_ptr<Transfers>(new Transfers(limits));
  }

  const http::Limits& limits() const { return limits_; }
  // Set once the owner goes: an exchange given it ends at once.
  const std::atomic<bool>* stop() const { return &stopping_; }

  // Runs `work` on a thread of its own, and gives its outcome; `noThread`'s when no thread
  // can be started.
  template <class T>
  std::shared_future<T> Run(std::function<T()> work, std::function<T()> noThread) {
    auto promise = std::make_shared<std::promise<T>>();
    std::shared_future<T> outcome = promise->get_future().share();
    {
      std::lock_guard hold(lock_);
      ++running_;
    }
    try {
      std::thread([self = shared_from_this(), promise, work = std::move(work)]() mutable {
        promise->set_value(work());
        // What the work held goes before it says it is done: the owner may be waiting to go.
        work = nullptr;
        self->Finished();
      }).detach();
    } catch (const std::system_error&) {
      promise->set_value(noThread());
      Finished();
    }
    return outcome;
  }

  // Stops the transfers under way and waits until every one has ended.
  void StopAndWait() {
    stopping_ = true;
    std::unique_lock hold(lock_);
    idle_.wait(hold, [&] { return running_ == 0; });
  }

 private:
  explicit Transfers(http::Limits limits) : limits_(limits) {}

  void Finished() {
    {
      std::lock_guard hold(lock_);
      --running_;
    }
    idle_.notify_all();
  }

  const http::Limits limits_;
  std::atomic<bool> stopping_{false};
  std::mutex lock_;
  std::condition_variable idle_;
  int running_ = 0;
};

}  // namespace orvel
