#pragma once
// Listen-once bookkeeping shared by every WindowContext implementation.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "window/context.h"

namespace orvel::window {

class OnceListeners {
 public:
  Cancel Add(const std::string& name, Listener listener);

  // Takes every listener of `name` registered now and runs each on a thread of its own, each
  // with its own copy of `values`; the copies nobody keeps are wiped.
  void Dispatch(const std::string& name, EventValues values);

 private:
  struct State {
    std::mutex lock;
    std::uint64_t nextId = 1;
    std::multimap<std::string, std::pair<std::uint64_t, Listener>> byName;
  };
  // Shared with the cancel functions, which may outlive this object.
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace orvel::window
