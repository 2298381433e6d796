#pragma once
// A web page's message, decoded: every field any request type reads, as the log line shows them
// all. Each type takes its own arguments out of it (see request_types.h). Also the one error
// reply shape every handler uses.
#include <cstdint>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace orvel::ws {

struct Request {
  std::string SignType;  // "type"
  std::string Data;      // "data"
  std::string Cert;      // "cert"
  std::string Pdf;       // "pdf"
  bool CoverImage = false;
  std::string Image;  // "image"
  std::uint32_t Page = 0;
  double X = 0;
  double Y = 0;
  double Width = 0;
  double Height = 0;
};

// The type codes.
inline constexpr std::string_view kSignTypeOne = "e457cb50ed64bde0";
inline constexpr std::string_view kSignTypeTwo = "055a3cb74cc69e86";
inline constexpr std::string_view kSignTypeThree = "bb4702f31917793f";
inline constexpr std::string_view kSignPdf = "90b1e65ce10d2df8";
inline constexpr std::string_view kSignPositionPdf = "mP8zopg3cXr1JCm6";

// Fails with "json decode failure" when the message is not one JSON object (null counts as an
// empty one) or "type", "cert" or "pdf" hold something other than a string. Every other
// wrongly typed field takes its default. The message is decoded where it lies, and its buffer
// becomes the request's document.
Result<Request> DecodeRequest(std::string message);

// One log line with all eleven fields. Texts are quoted so the line stays one line; "pdf" and
// "image" show only their length, to keep documents out of the log, and so does the data of
// sign type three, which the person means for a third party alone; other data shows its first
// 1 KB.
std::string DescribeRequest(const Request& request);

// {"status":"error","message":...}
std::string ResponseError(std::string_view message);

}  // namespace orvel::ws
