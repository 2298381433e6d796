#pragma once
// Data signing for web pages: sign types one, two and three.
#include <string>

#include "server/ws/request_types.h"

namespace orvel::ws {

// Asks the window for the PIN and certificate, checks the certificate, signs, and answers
// with the reply's JSON text (a success reply or ResponseError).
std::string signData(PinAsker& asker, Request& request, const RequestType& type, const Options& options);

}  // namespace orvel::ws
