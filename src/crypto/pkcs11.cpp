#include "crypto/pkcs11.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "crypto/ckr_names.h"

namespace orvel::crypto {
namespace {

constexpr CK_ULONG kFindRoom = 100;

Status Check(CK_RV rv) {
  if (rv != CKR_OK) return Fail(Pkcs11Error(rv));
  return {};
}

std::vector<CK_ATTRIBUTE> ToAttributes(const Template& t) {
  std::vector<CK_ATTRIBUTE> out;
  out.reserve(t.size());
  for (const auto& e : t) {
    out.push_back({e.type, const_cast<std::uint8_t*>(e.value.data()), static_cast<CK_ULONG>(e.value.size())});
  }
  return out;
}

// Modules refuse a null data pointer even with a zero length, and an empty vector has one.
CK_BYTE_PTR DataPointer(ByteView data) {
  static CK_BYTE none = 0;
  return data.empty() ? &none : const_cast<CK_BYTE_PTR>(data.data());
}

// C_Sign and C_Encrypt: asked for the output length first, then for the output; with `room`
// for the output, asked for it at once (a card then signs in one round trip), the length only
// when it did not fit.
Result<Bytes> LengthThenData(CK_RV (*call)(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR),
                             CK_SESSION_HANDLE session, ByteView data, size_t room = 0) {
  CK_BYTE_PTR in = DataPointer(data);
  CK_ULONG length = room;
  if (room > 0) {
    Bytes out(room);
    const CK_RV rv = call(session, in, data.size(), out.data(), &length);
    if (rv == CKR_OK) {
      out.resize(length);
      return out;
    }
    if (rv != CKR_BUFFER_TOO_SMALL) return Fail(Pkcs11Error(rv));
  }
  if (auto s = Check(call(session, in, data.size(), nullptr, &length)); !s) return Fail(s.error());
  Bytes out(length);
  if (auto s = Check(call(session, in, data.size(), out.data(), &length)); !s) return Fail(s.error());
  out.resize(length);
  return out;
}

CK_UTF8CHAR_PTR Utf8(PinBytes text) {
  return text ? reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(text->data())) : nullptr;
}
CK_ULONG Length(PinBytes text) {
  return text ? text->size() : 0;
}

// What C_GetAttributeValue answers for an attribute the object has not got or keeps secret; the
// other attributes of the call are still filled in.
bool Unreadable(CK_RV rv) {
  return rv == CKR_ATTRIBUTE_TYPE_INVALID || rv == CKR_ATTRIBUTE_SENSITIVE;
}

}  // namespace

const char* CkrName(CK_RV rv) {
  switch (rv) {
#define ORVEL_CKR_CASE(name) \
  case name: return #name;
    ORVEL_CKR_NAMES(ORVEL_CKR_CASE)
#undef ORVEL_CKR_CASE
  }
  return rv > CKR_VENDOR_DEFINED ? "CKR_VENDOR_DEFINED" : "unknown return value";
}

Error Pkcs11Error(CK_RV rv) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "pkcs11: 0x%lX: %s", static_cast<unsigned long>(rv), CkrName(rv));
  return Error{buf, ErrorKind::Pkcs11, rv};
}

TemplateEntry UlongAttribute(CK_ATTRIBUTE_TYPE type, CK_ULONG value) {
  Bytes bytes(sizeof value);
  std::memcpy(bytes.data(), &value, sizeof value);
  return {type, std::move(bytes)};
}

TemplateEntry TrueAttribute(CK_ATTRIBUTE_TYPE type) {
  return {type, Bytes{CK_TRUE}};
}

TemplateEntry BytesAttribute(CK_ATTRIBUTE_TYPE type, ByteView value) {
  return {type, Bytes(value.begin(), value.end())};
}

std::unique_ptr<Module> Module::Load(const std::string& path) {
  // Kept in memory when closed: a vendor module may leave threads or thread-exit handlers behind
  // that would run into unmapped code after an unload. Finalizing still ends its state.
  void* library = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_NODELETE);
  if (library == nullptr) return nullptr;
  auto getList = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(library, "C_GetFunctionList"));
  CK_FUNCTION_LIST* functions = nullptr;
  if (getList == nullptr || getList(&functions) != CKR_OK || functions == nullptr) {
    ::dlclose(library);
    return nullptr;
  }
  return std::unique_ptr<Module>(new Module(library, functions));
}

Status Module::Initialize() {
  CK_C_INITIALIZE_ARGS args{};
  args.flags = CKF_OS_LOCKING_OK;
  return Check(f_->C_Initialize(&args));
}

Status Module::Finalize() {
  return Check(f_->C_Finalize(nullptr));
}

Status Module::Unload() {
  if (library_ == nullptr) return {};
  if (::dlclose(library_) != 0) return Fail(::dlerror());
  library_ = nullptr;
  f_ = nullptr;
  return {};
}

namespace {

// PKCS#11's two calls for a list: its length, then its items.
template <class Item, class Call>
Result<std::vector<Item>> ListOf(Call call) {
  CK_ULONG count = 0;
  if (auto s = Check(call(nullptr, &count)); !s) return Fail(s.error());
  std::vector<Item> items(count);
  if (count > 0) {
    if (auto s = Check(call(items.data(), &count)); !s) return Fail(s.error());
    items.resize(count);
  }
  return items;
}

}  // namespace

Result<std::vector<CK_SLOT_ID>> Module::GetSlotList() {
  return ListOf<CK_SLOT_ID>(
      [this](CK_SLOT_ID* slots, CK_ULONG* count) { return f_->C_GetSlotList(CK_TRUE, slots, count); });
}

Result<CK_TOKEN_INFO> Module::GetTokenInfo(CK_SLOT_ID slot) {
  CK_TOKEN_INFO info{};
  if (auto s = Check(f_->C_GetTokenInfo(slot, &info)); !s) return Fail(s.error());
  return info;
}

Result<std::vector<CK_MECHANISM_TYPE>> Module::GetMechanismList(CK_SLOT_ID slot) {
  return ListOf<CK_MECHANISM_TYPE>([this, slot](CK_MECHANISM_TYPE* mechanisms, CK_ULONG* count) {
    return f_->C_GetMechanismList(slot, mechanisms, count);
  });
}

Result<CK_SESSION_HANDLE> Module::OpenSession(CK_SLOT_ID slot) {
  CK_SESSION_HANDLE session = 0;
  if (auto s = Check(f_->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session)); !s) {
    return Fail(s.error());
  }
  return session;
}

Status Module::CloseSession(CK_SESSION_HANDLE session) {
  return Check(f_->C_CloseSession(session));
}

Status Module::Login(CK_SESSION_HANDLE session, CK_USER_TYPE user, PinBytes pin) {
  return Check(f_->C_Login(session, user, Utf8(pin), Length(pin)));
}

Status Module::Logout(CK_SESSION_HANDLE session) {
  return Check(f_->C_Logout(session));
}

Status Module::SetPIN(CK_SESSION_HANDLE session, PinBytes oldPin, PinBytes newPin) {
  return Check(f_->C_SetPIN(session, Utf8(oldPin), Length(oldPin), Utf8(newPin), Length(newPin)));
}

Status Module::FindObjectsInit(CK_SESSION_HANDLE session, const Template& match) {
  auto attributes = ToAttributes(match);
  return Check(f_->C_FindObjectsInit(session, attributes.data(), attributes.size()));
}

Result<std::vector<CK_OBJECT_HANDLE>> Module::FindObjects(CK_SESSION_HANDLE session) {
  std::vector<CK_OBJECT_HANDLE> found(kFindRoom);
  CK_ULONG count = 0;
  if (auto s = Check(f_->C_FindObjects(session, found.data(), kFindRoom, &count)); !s) return Fail(s.error());
  found.resize(std::min(count, kFindRoom));
  return found;
}

Status Module::FindObjectsFinal(CK_SESSION_HANDLE session) {
  return Check(f_->C_FindObjectsFinal(session));
}

Result<std::vector<Bytes>> Module::GetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                                                     const std::vector<CK_ATTRIBUTE_TYPE>& types) {
  std::vector<AttributeQuery> queries;
  queries.reserve(types.size());
  for (const auto t : types) queries.push_back({t});
  auto read = ReadAttributes(session, object, queries);
  if (!read) return Fail(read.error());
  std::vector<Bytes> values;
  values.reserve(read->size());
  for (auto& value : *read) values.push_back(std::move(*value));
  return values;
}

Result<AttributeValues> Module::ReadAttributes(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                                               const std::vector<AttributeQuery>& queries) {
  AttributeValues values(queries.size());
  std::vector<CK_ATTRIBUTE> attributes(queries.size());
  const bool roomForAll =
      std::all_of(queries.begin(), queries.end(), [](const AttributeQuery& q) { return q.room > 0; });
  if (roomForAll) {
    for (size_t i = 0; i < queries.size(); ++i) {
      values[i].emplace(queries[i].room);
      attributes[i] = {queries[i].type, values[i]->data(), static_cast<CK_ULONG>(queries[i].room)};
    }
    const CK_RV rv = f_->C_GetAttributeValue(session, object, attributes.data(), attributes.size());
    if (rv == CKR_OK) {
      for (size_t i = 0; i < queries.size(); ++i) values[i]->resize(attributes[i].ulValueLen);
      return values;
    }
    // A value larger than its room, or one the object has not got: asked for in two steps.
    if (rv != CKR_BUFFER_TOO_SMALL && !Unreadable(rv)) return Fail(Pkcs11Error(rv));
  }
  // Lengths first: the module marks what it cannot give, and fills in the length of the rest.
  for (size_t i = 0; i < queries.size(); ++i) attributes[i] = {queries[i].type, nullptr, 0};
  const CK_RV lengths = f_->C_GetAttributeValue(session, object, attributes.data(), attributes.size());
  if (lengths != CKR_OK && !Unreadable(lengths)) return Fail(Pkcs11Error(lengths));
  std::vector<CK_ATTRIBUTE> readable;
  std::vector<size_t> at;
  for (size_t i = 0; i < queries.size(); ++i) {
    values[i].reset();
    if (attributes[i].ulValueLen == CK_UNAVAILABLE_INFORMATION) {
      if (!queries[i].optional) return Fail(Pkcs11Error(lengths != CKR_OK ? lengths : CKR_GENERAL_ERROR));
      continue;
    }
    values[i].emplace(attributes[i].ulValueLen);
    readable.push_back({queries[i].type, values[i]->empty() ? nullptr : values[i]->data(), attributes[i].ulValueLen});
    at.push_back(i);
  }
  if (!readable.empty()) {
    if (auto s = Check(f_->C_GetAttributeValue(session, object, readable.data(), readable.size())); !s) {
      return Fail(s.error());
    }
  }
  for (size_t k = 0; k < readable.size(); ++k) values[at[k]]->resize(readable[k].ulValueLen);
  return values;
}

Status Module::DestroyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) {
  return Check(f_->C_DestroyObject(session, object));
}

Status Module::SignInit(CK_SESSION_HANDLE session, CK_MECHANISM_TYPE mechanism, CK_OBJECT_HANDLE key) {
  CK_MECHANISM m{mechanism, nullptr, 0};
  return Check(f_->C_SignInit(session, &m, key));
}

Result<Bytes> Module::Sign(CK_SESSION_HANDLE session, ByteView data, size_t room) {
  return LengthThenData(f_->C_Sign, session, data, room);
}

Result<CK_OBJECT_HANDLE> Module::GenerateKey(CK_SESSION_HANDLE session, CK_MECHANISM_TYPE mechanism,
                                             const Template& attributes) {
  CK_MECHANISM m{mechanism, nullptr, 0};
  auto list = ToAttributes(attributes);
  CK_OBJECT_HANDLE key = 0;
  if (auto s = Check(f_->C_GenerateKey(session, &m, list.data(), list.size(), &key)); !s) return Fail(s.error());
  return key;
}

Status Module::EncryptInit(CK_SESSION_HANDLE session, CK_MECHANISM_TYPE mechanism, ByteView parameter,
                           CK_OBJECT_HANDLE key) {
  CK_MECHANISM m{mechanism, const_cast<std::uint8_t*>(parameter.data()), parameter.size()};
  return Check(f_->C_EncryptInit(session, &m, key));
}

Result<Bytes> Module::Encrypt(CK_SESSION_HANDLE session, ByteView data, size_t room) {
  return LengthThenData(f_->C_Encrypt, session, data, room);
}

}  // namespace orvel::crypto
