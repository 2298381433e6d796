#pragma once
// PDF signing for web pages: the plain request and the one with a visible stamp at a chosen
// place. Each takes the document out of the request (a document is not kept twice).
#include <string>

#include "server/ws/pin_prompt.h"
#include "server/ws/request.h"

namespace orvel::ws {

std::string signPdf(PinAsker& asker, Request& request);
std::string signPositionPdf(PinAsker& asker, Request& request);

}  // namespace orvel::ws
