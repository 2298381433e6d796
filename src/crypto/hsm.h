#pragma once
// The open token handle: one vendor module, loaded and initialised, with the slot of its token.
// Every token operation works on one; each is declared beside its kind (login.h,
// certificates.h, signing.h). The handle owns its module's lifetime: when it goes (or
// when Close() runs first) it finalizes the module and then unloads it. Sessions close
// themselves, so no way out of an operation leaves one open.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "crypto/pkcs11.h"
#include "utils/result.h"

namespace orvel::crypto {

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

// The wait on the reader's keypad in the running operation (a login or PIN change the person
// types on the reader), which another thread may end. Ending it closes the session the module
// waits on, which a module takes as the end of the wait: the token is let go as soon as the
// module lets go. A wait that has not begun yet when it is ended never begins.
class ReaderWait {
 public:
  explicit ReaderWait(Module& module) : module_(&module) {}
  ReaderWait(const ReaderWait&) = delete;
  ReaderWait& operator=(const ReaderWait&) = delete;

  // From any thread.
  void Cancel();

  // For the operation: the keypad wait on `session` begins; false when it was ended already.
  bool Begin(CK_SESSION_HANDLE session);
  // The wait is over; whether it was ended meanwhile.
  bool End();
  // The module is going: nothing may reach it from here any more.
  void Detach();

 private:
  std::mutex lock_;
  Module* module_;
  std::optional<CK_SESSION_HANDLE> session_;
  bool cancelled_ = false;
};

// A private key of the token as an operation found it.
struct TokenKey {
  CK_OBJECT_HANDLE handle = 0;
  CK_KEY_TYPE type = CKK_RSA;  // CKK_RSA or CKK_EC
  Bytes id;                    // CKA_ID
  // What ties it to a certificate, as the token gives it: CKA_MODULUS of an RSA key; for an EC
  // key its CKA_EC_POINT, or that of the public key under the same CKA_ID; empty when unknown.
  Bytes publicValue;
  // CKA_ALWAYS_AUTHENTICATE: every signature needs a login of its own after C_SignInit. Unknown
  // for a key found after the login, whose signature then finds it out.
  std::optional<bool> alwaysAuthenticate;
};

// An EC public key object of the token, which confirms the private key under its CKA_ID.
struct TokenPublicKey {
  Bytes id;     // CKA_ID
  Bytes point;  // CKA_EC_POINT, as the token gives it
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

  // C_Initialize (CKR_CRYPTOKI_ALREADY_INITIALIZED counts as success), then the slot with a
  // token (see ChooseSlot).
  Status P_Initialize();

  Module& module() { return *module_; }
  CK_SLOT_ID slot() const { return slot_; }
  // The session P_Login opened for the running operation; 1 when none.
  CK_SESSION_HANDLE session() const { return login_ ? login_->handle() : 1; }
  bool LoggedIn() const { return login_.has_value(); }

  // A new read/write session on the slot.
  Result<Session> OpenSession();

  // The session this operation keeps for its work until the login takes it: searches run in it,
  // so a card is not asked to open and close one for each step. Opened when there is none.
  Result<CK_SESSION_HANDLE> WorkSession();
  // The kept session, handed over (to the login); none when none is kept.
  std::optional<Session> TakeWorkSession() { return std::exchange(work_, std::nullopt); }

  // What the running operation has learnt of the token, for its later steps: the token's
  // information as last read (P_GetTokenInfo), the mechanisms it lists (none when unknown), and
  // the private keys found so far.
  const std::optional<CK_TOKEN_INFO>& info() const { return info_; }
  void Remember(const CK_TOKEN_INFO& info) { info_ = info; }
  // The reader has a keypad of its own (CKF_PROTECTED_AUTHENTICATION_PATH): the PIN is typed
  // there, never given to the module.
  bool PinPad() const { return info_ && (info_->flags & CKF_PROTECTED_AUTHENTICATION_PATH) != 0; }
  const std::optional<std::vector<CK_MECHANISM_TYPE>>& mechanisms() const { return mechanisms_; }
  void Remember(std::vector<CK_MECHANISM_TYPE> mechanisms) { mechanisms_ = std::move(mechanisms); }
  std::vector<TokenKey>& keys() { return keys_; }
  // The EC public keys, once read (see P_FindSigningKey); none when not read yet.
  std::optional<std::vector<TokenPublicKey>>& publicKeys() { return publicKeys_; }

  // The session a login opened, kept for the running operation until the logout takes it.
  void BeginLogin(Session session) { login_.emplace(std::move(session)); }
  std::optional<Session> EndLogin() { return std::exchange(login_, std::nullopt); }

  // The operation's wait on the reader's keypad, which whoever may end it shares.
  const std::shared_ptr<ReaderWait>& readerWait() const { return readerWait_; }

 private:
  explicit hsm(std::unique_ptr<Module> module)
      : module_(std::move(module)), readerWait_(std::make_shared<ReaderWait>(*module_)) {}

  // Of the slots with a token, the first whose token is initialised, its information then
  // remembered: a module may list a slot with an empty token before the real one. With one slot,
  // or when no token says it is initialised, the first.
  CK_SLOT_ID ChooseSlot(const std::vector<CK_SLOT_ID>& slots);

  std::unique_ptr<Module> module_;
  std::shared_ptr<ReaderWait> readerWait_;
  CK_SLOT_ID slot_ = 0;
  std::optional<Session> login_;
  std::optional<Session> work_;
  std::optional<CK_TOKEN_INFO> info_;
  std::optional<std::vector<CK_MECHANISM_TYPE>> mechanisms_;
  std::vector<TokenKey> keys_;
  std::optional<std::vector<TokenPublicKey>> publicKeys_;
  bool closed_ = false;
};

}  // namespace orvel::crypto
