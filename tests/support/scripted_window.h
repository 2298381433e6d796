#pragma once
// A window that answers as the test tells it: the PIN prompt (each "pinEventScreen" is
// answered with the next scripted "runtime-api" text) and the file dialog.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "window/context.h"
#include "window/listeners.h"

namespace orvel::test {

class ScriptedWindow : public window::WindowContext {
 public:
  // Queues the answer to the next PIN prompt (the text the page would emit).
  void QueuePinAnswer(std::string answerJson) {
    std::lock_guard lock(lock_);
    pinAnswers_.push_back(std::move(answerJson));
  }
  // Without a queued answer, a prompt waits until Answer() is called.
  void Answer(const std::string& answerJson) { Send("runtime-api", answerJson); }
  // An event from the page.
  void Send(const std::string& name, const std::string& value = "") { listeners_.Dispatch(name, {value}); }

  void SetDialogResult(Result<std::string> result) {
    std::lock_guard lock(lock_);
    dialog_ = std::move(result);
  }

  // Events the host emitted, in order.
  std::vector<std::string> Emitted() {
    std::lock_guard lock(lock_);
    return emitted_;
  }
  // The values of the last event emitted.
  window::EventValues LastValues() {
    std::lock_guard lock(lock_);
    return lastValues_;
  }
  // Blocks until `count` events have been emitted; fails the test after 30 s.
  void WaitForEmitted(size_t count) {
    std::unique_lock lock(lock_);
    if (!changed_.wait_for(lock, std::chrono::seconds(30), [&] { return emitted_.size() >= count; })) {
      ADD_FAILURE() << "the window got " << emitted_.size() << " events, not " << count;
    }
  }

  void Emit(const std::string& name, const window::EventValues& values) override {
    std::optional<std::string> answer;
    {
      std::lock_guard lock(lock_);
      emitted_.push_back(name);
      lastValues_ = values;
      if (name == "pinEventScreen" && !pinAnswers_.empty()) {
        answer = std::move(pinAnswers_.front());
        pinAnswers_.pop_front();
      }
    }
    changed_.notify_all();
    if (answer) Answer(*answer);
  }

  window::Cancel ListenOnce(const std::string& name, window::Listener listener) override {
    return listeners_.Add(name, std::move(listener));
  }

  Result<std::string> OpenFileDialog() override {
    std::lock_guard lock(lock_);
    return dialog_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<std::string> pinAnswers_;
  std::vector<std::string> emitted_;
  window::EventValues lastValues_;
  Result<std::string> dialog_ = std::string();
  window::OnceListeners listeners_;
};

}  // namespace orvel::test
