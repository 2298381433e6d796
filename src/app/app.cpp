#include "app/app.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "crypto/certificates.h"
#include "crypto/discovery.h"
#include "crypto/login.h"
#include "crypto/prepared_token.h"
#include "logger/logger.h"
#include "pdf/sign.h"
#include "pdf/verify/verify.h"
#include "utils/app.h"
#include "utils/base64.h"
#include "utils/pki.h"
#include "utils/process.h"

namespace orvel::app {
namespace {

using crypto::Pin;
using crypto::TokenOperation;

// The shared shape of the token methods: open the token (answering its error at once), run
// the operation, answer its result; the token is finalized and unloaded on the way out.
template <class Operation>
std::string WithToken(const char* logLine, Operation operation) {
  auto token = TokenOperation::Open();
  if (!token) return BuildAppResponse(Status(Fail(token.error())));
  if (logLine != nullptr) logger::Line(logLine);
  return BuildAppResponse(operation(token->handle()));
}

// While a method that may wait on the reader's keypad runs, the page's Cancel of that wait
// ("pinPadCancel") ends it: the module is told to stop waiting, and the method answers as soon
// as the module lets go.
class ReaderCancel {
 public:
  explicit ReaderCancel(window::ContextHolder& window) {
    if (window::WindowContext* context = window.Context()) {
      stop_ = context->ListenOnce("pinPadCancel", [](window::EventValues&) { crypto::CancelReaderWait(); });
    }
  }
  ~ReaderCancel() {
    if (stop_) stop_();
  }
  ReaderCancel(const ReaderCancel&) = delete;
  ReaderCancel& operator=(const ReaderCancel&) = delete;

 private:
  window::Cancel stop_;
};

// The user PIN's state and whether the reader has a keypad of its own, as the page reads them
// before it asks for a PIN: {"pinStatus":"ok"|"countLow"|"finalTry"|"locked","pinPad":false}.
struct PinState {
  const char* pinStatus;
  bool pinPad;
};

void WriteJson(JsonWriter& w, const PinState& state) {
  w.BeginObject().Member("pinStatus", state.pinStatus).Key("pinPad").Bool(state.pinPad).EndObject();
}

// The system's certificate preview: qlmanage on macOS; elsewhere the GNOME certificate viewer
// when installed, else the desktop's opener.
std::vector<std::string> PreviewCommand(const std::string& file) {
#if defined(__APPLE__)
  return {"qlmanage", "-p", file};
#else
  if (OnPath("gcr-viewer")) return {"gcr-viewer", file};
  return {"xdg-open", file};
#endif
}

}  // namespace

std::string App::GetCerts() {
  if (pdf::IsTimeStamped(level_) && !timeStampAuthority_.empty()) pdf::LearnAuthorityAhead(timeStampAuthority_, timeStampTimeout_);
  return WithToken("reading certs...", [](crypto::hsm& token) {
    auto certificates = P_ReadCertificates(token);
    if (certificates) {
      std::vector<Bytes> values;
      for (const auto& c : *certificates) values.push_back(c.Value);
      pki::PrefetchRevocation(values);
    }
    return certificates;
  });
}

std::string App::DeleteCert(const std::string& pin, const std::string& serial) {
  const ReaderCancel cancel(*this);
  return WithToken("deleting cert...", [&](crypto::hsm& token) { return P_DeleteCertificate(token, Pin(pin), serial); });
}

std::string App::GetKeys(const std::string& pin) {
  const ReaderCancel cancel(*this);
  return WithToken("reading keys...", [&](crypto::hsm& token) { return P_ReadKeys(token, Pin(pin)); });
}

std::string App::GetPinStatus() {
  return WithToken(nullptr, [](crypto::hsm& token) -> Result<PinState> {
    const auto info = P_GetTokenInfo(token);
    if (!info) return Fail(info.error());
    return PinState{crypto::PinStatus(info->flags), (info->flags & CKF_PROTECTED_AUTHENTICATION_PATH) != 0};
  });
}

std::string App::ChangePin(const std::string& oldPin, const std::string& newPin) {
  const ReaderCancel cancel(*this);
  return WithToken(nullptr, [&](crypto::hsm& token) -> Result<std::string> {
    if (auto changed = P_ChangePin(token, Pin(oldPin), Pin(newPin)); !changed) return Fail(changed.error());
    return std::string("Амжилттай солилоо.");
  });
}

void App::OpenCert(const std::string& value) {
  const auto der = Base64Decode(value);
  if (!der) return;
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return;
  const std::string path = std::string(home) + "/.tmp.cer";

  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    logger::Line("failed to create tmp.cer file.");
    return;
  }
  const bool written = ::write(fd, der->data(), der->size()) == static_cast<ssize_t>(der->size());
  ::close(fd);
  if (!written) {
    logger::Line("failed to write to tmp.cer file.");
    return;
  }
  // Waits until the user closes the preview.
  if (auto shown = RunProgram(PreviewCommand(path)); !shown) {
    logger::Printf("cert opening failed %s\n", shown.error());
  }
}

std::string App::OpenPdfFile() {
  const Result<std::string> path = WaitForContext().OpenFileDialog();
  if (!path) return BuildAppResponse(Result<std::string>(Fail("Файлыг нээж чадсангүй.")));
  if (path->empty()) return BuildAppResponse(Result<std::string>(Fail("")));
  if (!pdf::HasPdfExtension(*path)) return BuildAppResponse(Result<std::string>(Fail("PDF файл сонгоно уу.")));
  return BuildAppResponse(path);
}

std::string App::SignPdfFile(const std::string& path, const std::string& pin, const std::string& serial) {
  if (!pdf::HasPdfExtension(path)) return BuildAppResponse(Result<std::string>(Fail("PDF файл сонгоно уу.")));
  const ReaderCancel cancel(*this);
  // The window's own signing has no prompt of the service's: its revocation check fetches now.
  const auto signedCopy = pdf::SignPDF(path, Pin(pin), serial,
                                       {.crlSince = pki::Clock::now(),
                                        .timeStampAuthority = timeStampAuthority_,
                                        .level = level_,
                                        .timeStampTimeout = timeStampTimeout_});
  if (!signedCopy) return BuildAppResponse(Result<std::string>(Fail(signedCopy.error())));
  // The person is told where the copy went; the page shows the line after the text as the path.
  std::error_code ignored;
  const std::filesystem::path where = std::filesystem::absolute(*signedCopy, ignored);
  return BuildAppResponse(Result<std::string>("Амжилттай зурагдлаа.\n" + (where.empty() ? *signedCopy : where.string())));
}

std::string App::CheckSignatures(const std::string& path) {
  if (!pdf::HasPdfExtension(path)) return BuildAppResponse(Result<std::string>(Fail("PDF файл сонгоно уу.")));
  logger::Line("checking signatures...");
  const auto report = pdf::verify::VerifyFile(path);
  if (!report) {
    const char* what = report.error().kind == ErrorKind::TooLarge ? "PDF файл шалгахад хэт том байна: "
                                                                   : "PDF файлыг уншиж чадсангүй: ";
    return BuildAppResponse(Result<std::string>(Fail(what + report.error().message)));
  }
  return BuildAppResponse([&](JsonWriter& w) { pdf::verify::WriteJson(w, *report); }, nullptr);
}

}  // namespace orvel::app
