#pragma once
// App: the methods the page calls. Each runs one user action on a thread of its own and
// answers with the envelope's JSON text (OpenCert answers nothing).
#include <string>

#include "window/context_holder.h"

namespace orvel::app {

class App : public window::ContextHolder {
 public:
  std::string GetCerts();
  void OpenCert(const std::string& value);
  std::string DeleteCert(const std::string& pin, const std::string& serial);
  std::string GetKeys(const std::string& pin);
  // The user PIN's state, read before a PIN is asked: "ok", "countLow", "finalTry" or "locked".
  std::string GetPinStatus();
  std::string ChangePin(const std::string& oldPin, const std::string& newPin);
  std::string OpenPdfFile();
  std::string SignPdfFile(const std::string& path, const std::string& pin, const std::string& serial);
};

// The test every PDF path passes: at least four bytes and, lower-cased, ends in ".pdf".
bool HasPdfExtension(const std::string& path);

}  // namespace orvel::app
