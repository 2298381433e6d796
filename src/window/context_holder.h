#pragma once
// The window context as App and Api hold it: written once by the start-up callback, read by
// page calls and service requests on other threads. The service is handed the Api as one.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "window/context.h"

namespace orvel::window {

class ContextHolder {
 public:
  void SetContext(WindowContext* context) {
    {
      std::lock_guard lock(lock_);
      context_.store(context);
    }
    ready_.notify_all();
  }

  // Null until the window has started.
  WindowContext* Context() const { return context_.load(); }

  // Blocks until the window has started and handed over its context.
  WindowContext& WaitForContext() {
    std::unique_lock lock(lock_);
    ready_.wait(lock, [this] { return context_.load() != nullptr; });
    return *context_.load();
  }

  // The same, for at most `limit`: null when the window has not started by then.
  WindowContext* WaitForContext(std::chrono::milliseconds limit) {
    std::unique_lock lock(lock_);
    ready_.wait_for(lock, limit, [this] { return context_.load() != nullptr; });
    return context_.load();
  }

 private:
  std::atomic<WindowContext*> context_{nullptr};
  std::mutex lock_;
  std::condition_variable ready_;
};

}  // namespace orvel::window
