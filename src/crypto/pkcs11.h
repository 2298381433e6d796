#pragma once
// The thin PKCS#11 layer: a vendor module loaded with dlopen, and one function per C_ call.
// A call that does not return CKR_OK becomes an Error of kind Pkcs11 carrying the return value,
// worded "pkcs11: 0x%X: %s" (the value and its CKR_ name) for whoever shows it.
#include <p11-kit/pkcs11.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/bytes.h"
#include "utils/result.h"

namespace orvel::crypto {

// The failure `rv`: kind Pkcs11, code `rv`, text "pkcs11: 0xA0: CKR_PIN_INCORRECT".
Error Pkcs11Error(CK_RV rv);
const char* CkrName(CK_RV rv);

// One attribute of a search or creation template, with its value bytes: a CK_ULONG as its
// host-order bytes, a CK_BBOOL as the one byte 1.
struct TemplateEntry {
  CK_ATTRIBUTE_TYPE type;
  Bytes value;
};
using Template = std::vector<TemplateEntry>;
TemplateEntry UlongAttribute(CK_ATTRIBUTE_TYPE type, CK_ULONG value);
TemplateEntry TrueAttribute(CK_ATTRIBUTE_TYPE type);
TemplateEntry BytesAttribute(CK_ATTRIBUTE_TYPE type, ByteView value);

// A PIN as the module gets it: its bytes, or none when the reader's own keypad takes it
// (CKF_PROTECTED_AUTHENTICATION_PATH), which the module is told by a null pointer.
using PinBytes = std::optional<std::string_view>;

// One attribute to read. `room`: the bytes tried for its value in a first call, so that a
// card answers in one round trip what it would otherwise answer in two (lengths, then values);
// 0 asks for the length first. An `optional` attribute that the object has not got, or keeps
// secret, comes back absent instead of failing the read.
struct AttributeQuery {
  CK_ATTRIBUTE_TYPE type;
  size_t room = 0;
  bool optional = false;
};
using AttributeValues = std::vector<std::optional<Bytes>>;

// A loaded module file. Dropping the object does not unload the file: handles that discovery
// made and did not return must stay loaded and initialised (see hsm.h).
class Module {
 public:
  // dlopen (RTLD_LAZY, RTLD_NODELETE), dlsym "C_GetFunctionList", called once. Null when any
  // step fails.
  static std::unique_ptr<Module> Load(const std::string& path);

  Status Initialize();  // no mutex callbacks, CKF_OS_LOCKING_OK
  Status Finalize();
  // dlclose. The module's functions must not be called afterwards, though its code stays mapped.
  Status Unload();
  bool loaded() const { return library_ != nullptr; }

  Result<std::vector<CK_SLOT_ID>> GetSlotList();  // tokens present, module order
  Result<CK_TOKEN_INFO> GetTokenInfo(CK_SLOT_ID slot);
  Result<std::vector<CK_MECHANISM_TYPE>> GetMechanismList(CK_SLOT_ID slot);
  Result<CK_SESSION_HANDLE> OpenSession(CK_SLOT_ID slot);  // serial, read/write
  Status CloseSession(CK_SESSION_HANDLE session);
  Status Login(CK_SESSION_HANDLE session, CK_USER_TYPE user, PinBytes pin);
  Status Logout(CK_SESSION_HANDLE session);
  Status SetPIN(CK_SESSION_HANDLE session, PinBytes oldPin, PinBytes newPin);

  Status FindObjectsInit(CK_SESSION_HANDLE session, const Template& match);
  // One C_FindObjects call with room for 100 handles: objects past the first 100 are never seen.
  Result<std::vector<CK_OBJECT_HANDLE>> FindObjects(CK_SESSION_HANDLE session);
  Status FindObjectsFinal(CK_SESSION_HANDLE session);
  // Lengths first, then the values; one unreadable attribute fails the call.
  Result<std::vector<Bytes>> GetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                                               const std::vector<CK_ATTRIBUTE_TYPE>& types);
  // The values in one call when each fits its room, else lengths first and then the values.
  // An attribute that is not optional and cannot be read fails the call with the module's code.
  Result<AttributeValues> ReadAttributes(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                                         const std::vector<AttributeQuery>& queries);
  Status DestroyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object);

  Status SignInit(CK_SESSION_HANDLE session, CK_MECHANISM_TYPE mechanism, CK_OBJECT_HANDLE key);
  // With `room` for the signature (a key's modulus length), one call; otherwise, or when the
  // room is too small, the length first.
  Result<Bytes> Sign(CK_SESSION_HANDLE session, ByteView data, size_t room = 0);
  Result<CK_OBJECT_HANDLE> GenerateKey(CK_SESSION_HANDLE session, CK_MECHANISM_TYPE mechanism,
                                       const Template& attributes);
  Status EncryptInit(CK_SESSION_HANDLE session, CK_MECHANISM_TYPE mechanism, ByteView parameter, CK_OBJECT_HANDLE key);
  // As Sign: with `room` for the output, one call.
  Result<Bytes> Encrypt(CK_SESSION_HANDLE session, ByteView data, size_t room = 0);

  ~Module() = default;
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

 private:
  Module(void* library, CK_FUNCTION_LIST* functions) : library_(library), f_(functions) {}

  void* library_;
  CK_FUNCTION_LIST* f_;
};

}  // namespace orvel::crypto
