#pragma once
// The open token handle: one vendor module, loaded and initialised, with the slot of its token.
// Every token operation works on one. The handle owns its module's lifetime: when it goes (or
// when Close() runs first) it finalizes the module and then unloads it. Sessions close
// themselves, so no way out of an operation leaves one open.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "crypto/pin.h"
#include "crypto/pkcs11.h"
#include "utils/result.h"

namespace orvel::crypto {

struct X509;

// A session on the token, closed when it goes.
class Session {
 public:
  Session(Module& module, CK_SESSION_HANDLE handle) : module_(&module), handle_(handle) {}
  Session(Session&& other) noexcept : module_(std::exchange(other.module_, nullptr)), handle_(other.handle_) {}
  Session& operator=(Session&&) = delete;
  ~Session() {
    if (module_ != nullptr) (void)module_->CloseSession(handle_);
  }
  CK_SESSION_HANDLE handle() const { return handle_; }

 private:
  Module* module_;
  CK_SESSION_HANDLE handle_;
};

class hsm {
 public:
  // Loads `library` and runs P_Initialize on it. A handle that fails is abandoned (see
  // Abandon): the module may already be initialised under another handle.
  static Result<std::unique_ptr<hsm>> Open(const std::string& library);

  ~hsm() { Close(); }
  hsm(const hsm&) = delete;
  hsm& operator=(const hsm&) = delete;

  // C_Finalize, then unload; once, whoever asks first.
  void Close();
  bool closed() const { return closed_; }

  // Drops a handle without finalizing or unloading its module. Discovery does this with every
  // handle it made and does not return: a second handle on the same library drives the same
  // module, so finalizing the spare one would pull the token out from under the other.
  static void Abandon(std::unique_ptr<hsm> handle);

  Module& module() { return *module_; }
  CK_SLOT_ID slot() const { return slot_; }
  // The session P_Login opened for the running operation; 1 when none.
  CK_SESSION_HANDLE session() const { return login_ ? login_->handle() : 1; }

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
  explicit hsm(std::unique_ptr<Module> module) : module_(std::move(module)) {}

  // C_Initialize (CKR_CRYPTOKI_ALREADY_INITIALIZED counts as success), then the first slot
  // with a token.
  Status P_Initialize();
  // A new read/write session on the slot.
  Result<Session> OpenSession();

  std::unique_ptr<Module> module_;
  CK_SLOT_ID slot_ = 0;
  std::optional<Session> login_;
  bool closed_ = false;
};

// Logged in on construction (when `status()` is success), logged out on every way out.
class LoginScope {
 public:
  LoginScope(hsm& token, const Pin& pin) : token_(token), status_(token.P_Login(pin)) {}
  ~LoginScope() {
    if (status_) token_.P_Logout();
  }
  LoginScope(const LoginScope&) = delete;
  LoginScope& operator=(const LoginScope&) = delete;

  const Status& status() const { return status_; }

 private:
  hsm& token_;
  Status status_;
};

}  // namespace orvel::crypto
