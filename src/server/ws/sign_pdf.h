#pragma once
// PDF signing for web pages: the plain request and the one with a visible stamp at a chosen
// place. Each takes the document out of the request (a document is not kept twice). With a
// time-stamp authority in `options`, the signatures carry its time stamp.
#include <string>

#include "server/ws/request_types.h"

namespace orvel::ws {

std::string signPdf(PinAsker& asker, Request& request, const RequestType& type, const Options& options);
std::string signPositionPdf(PinAsker& asker, Request& request, const RequestType& type, const Options& options);

}  // namespace orvel::ws
