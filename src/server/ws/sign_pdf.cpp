#include "server/ws/sign_pdf.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "utils/app.h"
#include "utils/base64.h"
#include "utils/fd.h"
#include "utils/json.h"
#include "utils/memory.h"
#include "utils/x509.h"

namespace orvel::ws {
namespace {

constexpr char kDebugCopy[] = "/tmp/orvel_debug_signed.pdf";

// The document out of the request, decoded where its text lies: the request's buffer becomes
// the document's.
Result<std::string> TakeDocument(Request& request) {
  std::string document = std::move(request.Pdf);
  if (auto decoded = Base64DecodeInPlace(document); !decoded) return Fail(decoded.error());
  return document;
}

// What a web page reads in an error: the temporary document and the files made from it by the
// name "document", the home folder as "~", so that no reply names a local path (or the user).
std::string ForWebPage(std::string message, const std::string& temporary) {
  const auto replace = [&message](const std::string& from, const std::string& to) {
    if (from.empty()) return;
    for (size_t at = 0; (at = message.find(from, at)) != std::string::npos; at += to.size()) {
      message.replace(at, from.size(), to);
    }
  };
  replace(temporary.substr(0, temporary.size() - 4), "document");  // the name without ".pdf"
  if (const char* home = std::getenv("HOME"); home != nullptr && std::string_view(home).size() > 1) {
    replace(home, "~");
  }
  return message;
}

// The signed document, read straight into its buffer (a string: it needs no zeroing first).
Result<std::string> ReadWhole(const std::string& path) {
  auto fd = OpenRegularFile(path);
  if (!fd) return Fail(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return Fail("stat failed");
  std::string bytes;
  ReserveForDocument(bytes, static_cast<size_t>(st.st_size));
  Status read;
  bytes.resize_and_overwrite(static_cast<size_t>(st.st_size), [&](char* into, size_t) {
    read = ReadAt(fd->get(), 0, reinterpret_cast<std::uint8_t*>(into), static_cast<size_t>(st.st_size));
    return static_cast<size_t>(st.st_size);
  });
  if (!read) return Fail(read.error());
  return bytes;
}

// The signed document is also kept at a fixed path in /tmp, for whoever debugs a positioned
// request. /tmp is shared: the copy is private, never written through a link, and an old copy
// that is not the user's own plain file is left alone (and this copy skipped).
void WriteDebugCopy(ByteView document) {
  struct stat st {};
  if (::lstat(kDebugCopy, &st) == 0 && (!S_ISREG(st.st_mode) || st.st_uid != ::getuid())) return;
  if (!WriteReplacement(kDebugCopy, 0600, document)) return;
  std::printf("DEBUG signed PDF saved to %s\n", kDebugCopy);
  std::fflush(stdout);
}

pdf::SigningOptions SigningOptionsFor(const PinAnswer& answer, const Options& options) {
  return {.crlSince = answer.promptShown,
          .timeStampAuthority = options.tsa,
          .level = options.pades,
          .timeStampTimeout = options.tsaTimeout};
}

void WriteSignerInfo(JsonWriter& w, const pdf::SignerInfo& info) {
  w.BeginObject().Member("SN", info.SN).Member("G", info.G).Member("O", info.O).Member("OU", info.OU).Member("T", info.T);
  w.EndObject();
}

// The steps both requests share around their signing: the document stored as a temporary
// file, opened and checked, the PIN prompt, the signed file read back. Whatever can be found wrong
// without the token is answered before the person is asked for the PIN. The temporary file and
// the signed copy are removed on every way out: a web page's document is never left in the
// home directory.
template <class Check, class Sign, class Reply>
std::string SignDocument(PinAsker& asker, std::string sent, std::string_view kind, Check check, Sign sign, Reply reply) {
  auto path = SaveTmpFile(AsBytes(sent));
  if (!path) return ResponseError(ForWebPage(path.error().message, ""));
  const std::uint64_t size = sent.size();
  std::string().swap(sent);
  const RemovedOnExit temporary({*path, pdf::SignedCopyPath(*path).value_or(*path)});
  const auto refuse = [&](const Error& error) { return ResponseError(ForWebPage(error.message, *path)); };

  auto document = pdf::DocumentToSign::Open(*path, "document");
  if (!document) return refuse(document.error());
  const auto pages = document->CountPages();
  if (!pages) return refuse(pages.error());
  if (auto checked = check(*document); !checked) return refuse(checked.error());
  auto answer = asker.AskForPin(PromptSummary{.kind = std::string(kind), .size = size, .pages = *pages}, {});
  if (!answer) return refuse(answer.error());
  auto signedDocument = sign(*document, *answer);
  if (!signedDocument) return refuse(signedDocument.error());
  auto signedBytes = ReadWhole(signedDocument->path);
  if (!signedBytes) return ResponseError("read signed file error");
  return reply(*signedDocument, AsBytes(*signedBytes));
}

}  // namespace

Result<PdfArguments> PdfArguments::From(Request& request) {
  auto document = TakeDocument(request);
  if (!document) return Fail(document.error());
  return PdfArguments{std::move(*document)};
}

Result<PositionedPdfArguments> PositionedPdfArguments::From(Request& request) {
  PositionedPdfArguments arguments{
      .position = {request.Page, request.X, request.Y, request.Width, request.Height},
      .coverImage = request.CoverImage,
  };
  if (request.CoverImage && !request.Image.empty()) {
    auto decoded = Base64Decode(request.Image);
    if (!decoded) return Fail("image decode error: " + decoded.error().message);
    arguments.image = std::move(*decoded);
  }
  auto document = TakeDocument(request);
  if (!document) return Fail(document.error());
  arguments.document = std::move(*document);
  return arguments;
}

std::string signPdf(PinAsker& asker, PdfArguments arguments, const RequestType& type, const Options& options) {
  return SignDocument(
      asker, std::move(arguments.document), type.kind,
      [](pdf::DocumentToSign& document) {
        return document.Inspect<void>([](QPDF& reader) { return pdf::CheckChangesAllowed(reader); });
      },
      [&](pdf::DocumentToSign& document, PinAnswer& answer) {
        return pdf::SignApiPDF(document, std::move(*answer.token), answer.pin, answer.serialNumber,
                               SigningOptionsFor(answer, options));
      },
      [](const pdf::SignedDocument& signedDocument, ByteView signedBytes) {
        JsonWriter w;
        w.BeginObject()
            .Member("status", "success")
            .Member("certificate", CertificateDer(signedDocument.certificate.get()))
            .Key("pdf")
            .Base64(signedBytes)
            .EndObject();
        return w.Take();
      });
}

std::string signPositionPdf(PinAsker& asker, PositionedPdfArguments arguments, const RequestType& type,
                            const Options& options) {
  const pdf::StampPosition& position = arguments.position;
  return SignDocument(
      asker, std::move(arguments.document), type.kind,
      [&](pdf::DocumentToSign& document) {
        return pdf::CheckStampRequest(position, document, arguments.coverImage, arguments.image);
      },
      [&](pdf::DocumentToSign& document, PinAnswer& answer) {
        return pdf::SignApiPositionPDF(document, std::move(*answer.token), answer.pin, answer.serialNumber, position,
                                       arguments.coverImage, arguments.image, SigningOptionsFor(answer, options));
      },
      [](const pdf::SignedDocument& signedDocument, ByteView signedBytes) {
        WriteDebugCopy(signedBytes);
        JsonWriter w;
        w.BeginObject()
            .Member("status", "success")
            .Member("certificate", CertificateDer(signedDocument.certificate.get()))
            .Key("signer");
        WriteSignerInfo(w, pdf::ExtractSignerInfo(signedDocument.certificate.get()));
        w.Key("pdf").Base64(signedBytes).EndObject();
        return w.Take();
      });
}

}  // namespace orvel::ws
