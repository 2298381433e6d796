#pragma once
// The PIN prompt handshake: the service raises "pinEventScreen" in the window and waits for
// the page's "runtime-api" answer, {"pin":...,"serialNumber":...}.
#include <string>

#include "crypto/pin.h"
#include "utils/result.h"
#include "window/context_holder.h"

namespace orvel::ws {

struct PinAnswer {
  crypto::Pin pin;
  std::string serialNumber;  // the serial text of the chosen certificate
};

// Waits for the window to be up, then asks. Prompts are taken one at a time, so each answer of
// the window serves exactly the request that asked. No time-out: the user may take as long as
// they like. Fails with "json decode failure" or "enter your pin and choose cert".
Result<PinAnswer> AskForPin(window::ContextHolder& window);

}  // namespace orvel::ws
