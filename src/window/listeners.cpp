#include "window/listeners.h"

#include <thread>
#include <vector>

namespace orvel::window {

Cancel OnceListeners::Add(const std::string& name, Listener listener) {
  std::uint64_t id;
  {
    std::lock_guard lock(state_->lock);
    id = state_->nextId++;
    state_->byName.emplace(name, std::make_pair(id, std::move(listener)));
  }
  return [weak = std::weak_ptr<State>(state_), name, id] {
    const auto state = weak.lock();
    if (!state) return;
    std::lock_guard lock(state->lock);
    auto [first, last] = state->byName.equal_range(name);
    for (auto it = first; it != last; ++it) {
      if (it->second.first == id) {
        state->byName.erase(it);
        return;
      }
    }
  };
}

void OnceListeners::Dispatch(const std::string& name, const EventValues& values) {
  std::vector<Listener> due;
  {
    std::lock_guard lock(state_->lock);
    auto [first, last] = state_->byName.equal_range(name);
    for (auto it = first; it != last; ++it) due.push_back(std::move(it->second.second));
    state_->byName.erase(first, last);
  }
  for (auto& listener : due) {
    std::thread([listener = std::move(listener), values] { listener(values); }).detach();
  }
}

}  // namespace orvel::window
