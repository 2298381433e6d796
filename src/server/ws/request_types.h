#pragma once
// The request types a web page may send, one row each: the dispatch, the log line and the
// prompt read them. A new type is one row here and its handler file, which declares the
// arguments the type takes out of a request (with their check) and the handler that takes them.
#include <string>
#include <string_view>

#include "server/ws/options.h"
#include "server/ws/pin_prompt.h"
#include "server/ws/request.h"

namespace orvel::ws {

struct RequestType;

// Answers one request of its type with the reply's JSON text (a success reply or ResponseError),
// from the decoded message; the row's handler takes its own arguments out of it.
using RequestHandler = std::string (*)(PinAsker& asker, Request& request, const RequestType& type,
                                       const Options& options);

struct RequestType {
  std::string_view code;  // the request's "type"
  std::string_view kind;  // what the prompt calls it
  bool secretData;        // its data is meant for a third party alone: the log shows its length only
  RequestHandler handler;
};

// The row of `code`, or null for a code the service does not know.
const RequestType* FindRequestType(std::string_view code);

}  // namespace orvel::ws
