#pragma once
// The local signing service: a WebSocket endpoint on the loopback interface that web pages
// ask for signatures. One JSON request and one JSON reply per connection.
#include <cstdint>
#include <memory>
#include <string>

#include "server/ws/options.h"
#include "utils/result.h"
#include "window/context_holder.h"

namespace orvel::ws {

class Listener;

// Binds `addr` ("host:port"). The error text is the system's reason ("listen tcp ...").
Result<std::shared_ptr<Listener>> Listen(const std::string& addr);
std::uint16_t Port(const Listener& listener);

// Serves the listener until the process ends, each connection on a thread of its own. The
// window is reached only through `window`, for the PIN prompt.
[[noreturn]] void Serve(std::shared_ptr<Listener> listener, const Options& options, window::ContextHolder& window);

// Listen and serve; a failure to listen ends the process through the fatal log line (status 1).
[[noreturn]] void Run(const Options& options, window::ContextHolder& window);

}  // namespace orvel::ws
