#pragma once
// Finding the one connected token among the known vendor modules, and the scoped token
// operation every caller works in.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "crypto/hsm.h"
#include "utils/result.h"

namespace orvel::crypto {

// One candidate module file and, once initialised, its open token handle. A record never
// finalizes: a handle still in it when it goes is abandoned (see hsm::Abandon), as discovery
// wants for every handle it does not return. The operation that takes the handle out owns it.
struct Pkcs11 {
  std::string Library;
  std::unique_ptr<hsm> Hsm;

  explicit Pkcs11(std::string library) : Library(std::move(library)) {}
  Pkcs11(Pkcs11&&) = default;
  Pkcs11& operator=(Pkcs11&&) = delete;
  ~Pkcs11() { hsm::Abandon(std::move(Hsm)); }

  // Opens `Library` when no handle is open yet; on success the new handle becomes `Hsm`, on
  // failure `Hsm` stays as it was. With a handle open, the module is initialised on it again
  // (C_Initialize, which then answers CKR_CRYPTOKI_ALREADY_INITIALIZED, and the slot list read
  // afresh): loading the file a second time would only hand back the same module.
  Status Initialize();
};

// The module files discovery probes, and the fallback; the build settings by default.
struct ModuleFiles {
  std::vector<std::string> probed;
  std::string fallback;
};
const ModuleFiles& BuiltInModuleFiles();

// Finds the one connected token. Errors are the user-facing messages.
Result<Pkcs11> GetAvailableToken(const ModuleFiles& files = BuiltInModuleFiles());

// Ends the wait on the reader's keypad of the token operation under way, if it waits there or
// comes to (see ReaderWait): for the window's own flows, whose Cancel reaches no request.
void CancelReaderWait();

// A token operation: holds the process-wide token lock from discovery until the module is
// finalized and unloaded, so the window and the service never finalize each other's sessions.
class TokenOperation {
 public:
  static Result<TokenOperation> Open(const ModuleFiles& files = BuiltInModuleFiles());

  TokenOperation(TokenOperation&&) = default;
  TokenOperation& operator=(TokenOperation&&) = delete;

  hsm& handle() { return *handle_; }

 private:
  TokenOperation(std::unique_lock<std::mutex> lock, Pkcs11 token);

  // Declared first, released last: the handle finalizes and unloads under the lock.
  std::unique_lock<std::mutex> lock_;
  std::unique_ptr<hsm> handle_;
};

}  // namespace orvel::crypto
