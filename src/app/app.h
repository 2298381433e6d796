#pragma once
// App: the methods the page calls. Each runs one user action on a thread of its own and
// answers with the envelope's JSON text (OpenCert answers nothing).
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "orvel/config.h"
#include "pdf/writer/evidence.h"
#include "window/context_holder.h"

namespace orvel::app {

class App : public window::ContextHolder {
 public:
  // `timeStampAuthority`: the RFC 3161 authority whose time stamps PDF signatures carry (empty:
  // none), and how long one exchange with it may take. `level`: the PAdES level of the window's
  // PDF signatures (nothing: as LevelFor says).
  explicit App(std::string timeStampAuthority = "", std::optional<pdf::PadesLevel> level = std::nullopt,
               std::chrono::milliseconds timeStampTimeout = std::chrono::seconds(ORVEL_TSA_TIMEOUT_SECONDS))
      : timeStampAuthority_(std::move(timeStampAuthority)),
        level_(pdf::LevelFor(level, !timeStampAuthority_.empty())),
        timeStampTimeout_(timeStampTimeout) {}

  // Also starts fetching, in the background, the CRLs that signing with these certificates
  // will check, and for time-stamped signatures learning the authority's chain and fetching its
  // CRLs: the PIN prompt lists the certificates as it shows, and the person types meanwhile.
  std::string GetCerts();
  void OpenCert(const std::string& value);
  std::string DeleteCert(const std::string& pin, const std::string& serial);
  std::string GetKeys(const std::string& pin);
  // The user PIN's state, read before a PIN is asked ("ok", "countLow", "finalTry" or "locked"),
  // and whether the reader has a keypad on which the PIN is typed instead:
  // {"pinStatus":...,"pinPad":...}.
  std::string GetPinStatus();
  std::string ChangePin(const std::string& oldPin, const std::string& newPin);
  std::string OpenPdfFile();
  std::string SignPdfFile(const std::string& path, const std::string& pin, const std::string& serial);

 private:
  std::string timeStampAuthority_;
  pdf::PadesLevel level_;
  std::chrono::milliseconds timeStampTimeout_;
};

}  // namespace orvel::app
