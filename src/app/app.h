#pragma once
// App: the methods the page calls. Each runs one user action on a thread of its own and
// answers with the envelope's JSON text (OpenCert answers nothing).
#include <string>
#include <utility>

#include "window/context_holder.h"

namespace orvel::app {

class App : public window::ContextHolder {
 public:
  // `timeStampAuthority`: the RFC 3161 authority whose time stamp the window's PDF signatures
  // carry; empty: none.
  explicit App(std::string timeStampAuthority = "") : timeStampAuthority_(std::move(timeStampAuthority)) {}

  // Also starts fetching, in the background, the CRLs that signing with these certificates
  // will check: the PIN prompt lists them as it shows, and the person types meanwhile.
  std::string GetCerts();
  void OpenCert(const std::string& value);
  std::string DeleteCert(const std::string& pin, const std::string& serial);
  std::string GetKeys(const std::string& pin);
  // The user PIN's state, read before a PIN is asked: "ok", "countLow", "finalTry" or "locked".
  std::string GetPinStatus();
  std::string ChangePin(const std::string& oldPin, const std::string& newPin);
  std::string OpenPdfFile();
  std::string SignPdfFile(const std::string& path, const std::string& pin, const std::string& serial);

 private:
  std::string timeStampAuthority_;
};

}  // namespace orvel::app
