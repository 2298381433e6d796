#include "server/ws/request_types.h"

#include <array>

#include "server/ws/sign_data.h"
#include "server/ws/sign_pdf.h"

namespace orvel::ws {
namespace {

// A type's handler reached from the decoded message: the type takes its own arguments out of
// the message, and checks them, before anything else happens.
template <class Arguments, std::string (*Handler)(PinAsker&, Arguments, const RequestType&, const Options&)>
std::string Handle(PinAsker& asker, Request& message, const RequestType& type, const Options& options) {
  auto arguments = Arguments::From(message);
  if (!arguments) return ResponseError(arguments.error().message);
  return Handler(asker, std::move(*arguments), type, options);
}

constexpr std::array<RequestType, 5> kRequestTypes{{
    {kSignTypeOne, "text", false, Handle<DataArguments, signText>},
    {kSignTypeTwo, "template", false, Handle<DataArguments, signTemplate>},
    {kSignTypeThree, "encrypted-template", true, Handle<EncryptedTemplateArguments, signAndEncryptTemplate>},
    {kSignPdf, "pdf", false, Handle<PdfArguments, signPdf>},
    {kSignPositionPdf, "positioned-pdf", false, Handle<PositionedPdfArguments, signPositionPdf>},
}};

}  // namespace

const RequestType* FindRequestType(std::string_view code) {
  for (const RequestType& type : kRequestTypes) {
    if (type.code == code) return &type;
  }
  return nullptr;
}

}  // namespace orvel::ws
