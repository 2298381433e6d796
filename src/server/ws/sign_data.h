#pragma once
// Data signing for web pages: sign type one signs the data as given, type two a template
// around it, type three that template encrypted for the holder of the request's certificate.
// Each asks the window for the PIN and certificate, checks the certificate, signs, and answers
// with the reply's JSON text (a success reply or ResponseError).
#include <string>

#include "server/ws/request_types.h"

namespace orvel::ws {

// What sign types one and two take from a request: the data ("null" when none was sent).
struct DataArguments {
  std::string data;
  static Result<DataArguments> From(Request& request);
};

// Sign type three: the data and the recipient's certificate ("cert", base64 DER).
struct EncryptedTemplateArguments {
  std::string data;
  std::string recipient;
  static Result<EncryptedTemplateArguments> From(Request& request);
};

std::string signText(PinAsker& asker, DataArguments arguments, const RequestType& type, const Options& options);
std::string signTemplate(PinAsker& asker, DataArguments arguments, const RequestType& type, const Options& options);
std::string signAndEncryptTemplate(PinAsker& asker, EncryptedTemplateArguments arguments, const RequestType& type,
                                   const Options& options);

}  // namespace orvel::ws
