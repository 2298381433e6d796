#pragma once
// The local signing service: a WebSocket endpoint on the loopback interface that web pages
// ask for signatures.
#include "server/ws/options.h"

namespace orvel::ws {

// Serves on `options.addr` until the process ends; one thread per connection. When it cannot
// listen it writes the fatal log line, which ends the process with status 1.
[[noreturn]] void Run(const Options& options);

}  // namespace orvel::ws
