#pragma once
// Data signing for web pages: sign types one, two and three.
#include <string>

#include "server/ws/pin_prompt.h"
#include "server/ws/request.h"

namespace orvel::ws {

// Asks the window for the PIN and certificate, checks the certificate, signs, and answers
// with the reply's JSON text (a success reply or ResponseError).
std::string signData(PinAsker& asker, const Request& request);

}  // namespace orvel::ws
