#include "window/listeners.h"

#include <thread>
#include <vector>

#include "utils/secret.h"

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

void OnceListeners::Dispatch(const std::string& name, EventValues values) {
  std::vector<Listener> due;
  {
    std::lock_guard lock(state_->lock);
    auto [first, last] = state_->byName.equal_range(name);
    for (auto it = first; it != last; ++it) due.push_back(std::move(it->second.second));
    state_->byName.erase(first, last);
  }
  for (size_t i = 0; i < due.size(); ++i) {
    EventValues own = i + 1 == due.size() ? std::move(values) : values;
    std::thread([listener = std::move(due[i]), own = std::move(own)]() mutable {
      listener(own);
      WipeValues(own);
    }).detach();
  }
  WipeValues(values);
}

void WipeValues(EventValues& values) {
  for (auto& v : values) SecretText::Wipe(v);
  values.clear();
}

}  // namespace orvel::window
