#include "server/ws/request_types.h"

#include <array>

#include "server/ws/sign_data.h"
#include "server/ws/sign_pdf.h"

namespace orvel::ws {
namespace {

constexpr std::array<RequestType, 5> kRequestTypes{{
    {kSignTypeOne, "text", false, signData},
    {kSignTypeTwo, "template", false, signData},
    {kSignTypeThree, "encrypted-template", true, signData},
    {kSignPdf, "pdf", false, signPdf},
    {kSignPositionPdf, "positioned-pdf", false, signPositionPdf},
}};

}  // namespace

const RequestType* FindRequestType(std::string_view code) {
  for (const RequestType& type : kRequestTypes) {
    if (type.code == code) return &type;
  }
  return nullptr;
}

}  // namespace orvel::ws
