#include "app/api.h"

#include <atomic>
#include <cstdlib>

namespace orvel::app {
namespace {
std::atomic<Api*> g_api{nullptr};
}

void PublishApi(Api* api) {
  g_api.store(api);
}

Api& PublishedApi() {
  Api* api = g_api.load();
  if (api == nullptr) std::abort();  // the start order publishes it before the service runs
  return *api;
}

}  // namespace orvel::app
