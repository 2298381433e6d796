#pragma once
// PDF signing for web pages: the plain request and the one with a visible stamp at a chosen
// place. With a time-stamp authority in `options`, the signatures carry its time stamp.
#include <string>

#include "pdf/sign_position.h"
#include "server/ws/request_types.h"
#include "utils/bytes.h"

namespace orvel::ws {

// The plain request's document, decoded where the message held it: a document is not kept twice.
struct PdfArguments {
  std::string document;
  static Result<PdfArguments> From(Request& request);
};

// The positioned request: the document, where the stamp goes, and its picture, decoded when it
// will be drawn.
struct PositionedPdfArguments {
  std::string document;
  pdf::StampPosition position;
  bool coverImage = false;
  Bytes image;
  static Result<PositionedPdfArguments> From(Request& request);
};

std::string signPdf(PinAsker& asker, PdfArguments arguments, const RequestType& type, const Options& options);
std::string signPositionPdf(PinAsker& asker, PositionedPdfArguments arguments, const RequestType& type,
                            const Options& options);

}  // namespace orvel::ws
