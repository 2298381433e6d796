#pragma once
// Finding the one connected token among the known vendor modules, and the scoped token
// operation every caller works in.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "crypto/pin.h"
#include "crypto/pkcs11.h"
#include "utils/result.h"

namespace orvel::crypto {

struct X509;

// The open token handle: the module context, the slot, and the session the running
// operation logged in on (1 when none).
class hsm {
 public:
  explicit hsm(std::shared_ptr<Module> module) : module_(std::move(module)) {}

  Module* module() const { return module_.get(); }
  CK_SLOT_ID slot = 0;
  CK_SESSION_HANDLE session = 1;

  // C_Initialize (CKR_CRYPTOKI_ALREADY_INITIALIZED counts as success), then the first slot
  // with a token.
  Status P_Initialize();

  // C_Finalize, then unload: once, whoever asks first (the operation, or a signer that took
  // this handle over).
  void Close();
  bool closed() const { return closed_; }

  // Login and PIN management.
  Status P_Login(const Pin& pin);
  void P_Logout();
  Status P_ChangePin(const Pin& oldPin, const Pin& newPin);
  Result<CK_TOKEN_INFO> P_GetTokenInfo();

  // Certificates and keys.
  Result<std::vector<X509>> P_ReadCertificates();
  Status P_DeleteCertificate(const Pin& pin, const std::string& serialNumber);
  Result<std::vector<std::string>> P_ReadKeys(const Pin& pin);
  Result<CK_OBJECT_HANDLE> P_GetPrivateKeyHandle(const Bytes& modulus);

  // Signing and encryption.
  Result<Bytes> P_Sign(const Pin& pin, ByteView data, const X509& certificate);
  Bytes P_GenerateIV();
  struct AesResult {
    Bytes ciphertext;
    Bytes key;
  };
  Result<AesResult> P_EncryptAES(const Pin& pin, ByteView iv, ByteView data);

 private:
  std::shared_ptr<Module> module_;
  bool closed_ = false;
};

// One candidate module file and, once initialised, its open token handle.
struct Pkcs11 {
  std::string Library;
  std::shared_ptr<hsm> Hsm;

  // Loads `Library` afresh and runs P_Initialize on the new handle; on success it becomes
  // `Hsm`, on failure `Hsm` stays as it was.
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

// A token operation: holds the process-wide token lock from discovery until the module is
// finalized and unloaded, so the window and the service never finalize each other's sessions.
class TokenOperation {
 public:
  static Result<TokenOperation> Open(const ModuleFiles& files = BuiltInModuleFiles());

  TokenOperation(TokenOperation&&) = default;
  TokenOperation& operator=(TokenOperation&&) = delete;
  ~TokenOperation();

  Pkcs11& token() { return token_; }
  hsm& handle() { return *opened_; }

 private:
  TokenOperation(std::unique_lock<std::mutex> lock, Pkcs11 token);

  std::unique_lock<std::mutex> lock_;
  Pkcs11 token_;
  // The handle discovery returned: the one closed at the end, even when a signer has put
  // another handle into `token_` meanwhile.
  std::shared_ptr<hsm> opened_;
};

}  // namespace orvel::crypto
