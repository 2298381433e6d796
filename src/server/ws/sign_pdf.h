#pragma once
// PDF signing for web pages: the plain request and the one with a visible stamp at a chosen
// place. Each takes the document out of the request (a document is not kept twice). With a
// `timeStampAuthority`, the signatures carry its time stamp.
#include <string>

#include "server/ws/pin_prompt.h"
#include "server/ws/request.h"

namespace orvel::ws {

std::string signPdf(PinAsker& asker, Request& request, const std::string& timeStampAuthority);
std::string signPositionPdf(PinAsker& asker, Request& request, const std::string& timeStampAuthority);

}  // namespace orvel::ws
