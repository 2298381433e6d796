// A test-only PKCS#11 module. It forwards to SoftHSM and injects what SoftHSM cannot do.
// The same source is built as several module files ("vendors"); each reads the scenario file
// named by ORVEL_P11_SCENARIO at every C_Initialize and follows the lines that name it:
//
//   a token                  vendor a sees SoftHSM's token (without it: no token, no SoftHSM)
//   a C_GetTokenInfo=0x5     that call answers the given return value
//   a sensitive-keys         generated keys are made CKA_SENSITIVE, so their value is unreadable
//   a padded-modulus         CKA_MODULUS of private keys reads with a leading zero byte
//   a fail-call 7            the 7th call of vendor a in the journal answers CKR_DEVICE_ERROR
//   a fixed-aes-key          generated AES keys have the value "ORVEL-AES-KEY-16", so a test can
//                            look for it in every output
//   a pin-flag final-try     C_GetTokenInfo reports that user PIN flag as well (count-low,
//                            final-try or locked; one line each)
//   a card                   answers as slowly as a USB token: 20 ms for each attribute read
//                            and object search, 50 ms for a login, 150 ms for a signature, 5 ms
//                            for any other call
//   a delay C_Sign 300       that call takes so many milliseconds (after "card", overrides it)
//   a always-authenticate    private keys report CKA_ALWAYS_AUTHENTICATE: after C_SignInit,
//                            C_Sign refuses (CKR_USER_NOT_LOGGED_IN) until C_Login with
//                            CKU_CONTEXT_SPECIFIC and the PIN of the user's login
//   a protected-path         the reader has a keypad (CKF_PROTECTED_AUTHENTICATION_PATH):
//                            C_Login and C_SetPIN refuse a PIN from the program
//                            (CKR_ARGUMENTS_BAD) and take a null one, the keypad "typing" the
//                            test PIN (C_SetPIN: the old one, then ORVEL_TEST_PAD_NEW_PIN)
//   a pad-types-wrong        the keypad's person types a wrong PIN
//   a pad-waits-for PATH     a keypad login waits until the file PATH exists (a person slow to
//                            type, whom a test can release), or until its session is closed,
//                            which ends it with CKR_FUNCTION_CANCELED (as a module lets go of a
//                            keypad wait when told to)
//   a slots-reversed         the slots with a token are listed last first (SoftHSM's empty one,
//                            listed after the real one, then comes first)
//   a ecdsa-hashing          the token hashes for ECDSA: it lists CKM_ECDSA_SHA256 and
//                            CKM_ECDSA_SHA384 (which SoftHSM lacks) and signs with them, and
//                            refuses bare CKM_ECDSA
//   a no-sha256-rsa          the token offers raw CKM_RSA_PKCS but no hashing RSA mechanism:
//                            they are missing from C_GetMechanismList and C_SignInit refuses them
//   a serial 0001            C_GetTokenInfo reports this serial number (the scenario is read
//                            again at each C_GetTokenInfo, so a test can swap the token)
//   a remove-at 9            from the 9th call of vendor a in the journal on, the token is gone:
//                            every call answers CKR_DEVICE_REMOVED and no slot has a token
//
// Environment: ORVEL_P11_BACKEND names the module forwarded to instead of SoftHSM (the TPM's).
//
// Every call is appended to the journal file named by ORVEL_P11_JOURNAL ("a C_Login 0xA0"), and
// every load of the module file as "load a" (C_GetFunctionList, which a loader calls once per
// load; not counted as a call of the vendor).
#include <dlfcn.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <p11-kit/pkcs11.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#ifndef ORVEL_VENDOR
#error "ORVEL_VENDOR names this module file"
#endif
#ifndef ORVEL_SOFTHSM_MODULE
#define ORVEL_SOFTHSM_MODULE "/usr/lib/softhsm/libsofthsm2.so"
#endif
#ifndef ORVEL_TEST_USER_PIN
#error "ORVEL_TEST_USER_PIN is the PIN the keypad types"
#endif
#ifndef ORVEL_TEST_PAD_NEW_PIN
#error "ORVEL_TEST_PAD_NEW_PIN is the new PIN the keypad types at a PIN change"
#endif

namespace {

struct Scenario {
  bool token = false;
  bool sensitiveKeys = false;
  bool paddedModulus = false;
  bool fixedAesKey = false;
  bool alwaysAuthenticate = false;
  bool protectedPath = false;
  bool padTypesWrong = false;
  bool noSha256Rsa = false;
  bool slotsReversed = false;
  bool ecdsaHashing = false;
  std::string padWaitsFor;
  std::string serial;
  long failCall = 0;
  long removeAt = 0;
  CK_FLAGS pinFlags = 0;                     // added to the token's flags
  std::map<std::string, CK_RV> injected;     // C_ function name -> return value
  std::map<std::string, int> delays;         // C_ function name -> milliseconds
  int otherDelay = 0;                        // milliseconds for calls not in `delays`
};

const std::map<std::string, CK_FLAGS> kPinFlags = {
    {"count-low", CKF_USER_PIN_COUNT_LOW},
    {"final-try", CKF_USER_PIN_FINAL_TRY},
    {"locked", CKF_USER_PIN_LOCKED},
};

// The hashing RSA mechanisms a raw-only card lacks.
const std::set<CK_MECHANISM_TYPE> kHashingRsa = {CKM_SHA1_RSA_PKCS,   CKM_SHA224_RSA_PKCS, CKM_SHA256_RSA_PKCS,
                                                 CKM_SHA384_RSA_PKCS, CKM_SHA512_RSA_PKCS, CKM_SHA1_RSA_PKCS_PSS,
                                                 CKM_SHA224_RSA_PKCS_PSS, CKM_SHA256_RSA_PKCS_PSS,
                                                 CKM_SHA384_RSA_PKCS_PSS, CKM_SHA512_RSA_PKCS_PSS};

Scenario g_scenario;
CK_FUNCTION_LIST* g_real = nullptr;  // SoftHSM, or the backend named in the environment
CK_FUNCTION_LIST g_list;             // what this module hands out
bool g_initialized = false;          // for vendors without a token, which never reach SoftHSM

// What the always-authenticate and keypad switches keep between calls.
std::mutex g_stateLock;
std::string g_userPin;                        // of the last good user login
std::map<CK_SESSION_HANDLE, bool> g_reauth;   // session -> its sign operation was logged in for
std::set<CK_SESSION_HANDLE> g_closed;         // sessions closed since they were opened
std::map<CK_SESSION_HANDLE, const EVP_MD*> g_ecdsaDigest;  // session -> what its ECDSA signing hashes

void JournalLine(std::string_view line) {
  const char* path = std::getenv("ORVEL_P11_JOURNAL");
  if (path == nullptr || *path == '\0') return;
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

void Journal(const char* call, CK_RV rv) {
  char line[128];
  const int n = std::snprintf(line, sizeof line, "%s %s 0x%lX\n", ORVEL_VENDOR, call, static_cast<unsigned long>(rv));
  JournalLine(std::string_view(line, static_cast<size_t>(n)));
}

void ReadScenario() {
  g_scenario = Scenario{};
  const char* path = std::getenv("ORVEL_P11_SCENARIO");
  if (path == nullptr) return;
  std::ifstream in(path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string vendor, item;
    if (!(words >> vendor >> item) || vendor != ORVEL_VENDOR) continue;
    if (item == "token") g_scenario.token = true;
    if (item == "sensitive-keys") g_scenario.sensitiveKeys = true;
    if (item == "padded-modulus") g_scenario.paddedModulus = true;
    if (item == "fixed-aes-key") g_scenario.fixedAesKey = true;
    if (item == "always-authenticate") g_scenario.alwaysAuthenticate = true;
    if (item == "protected-path") g_scenario.protectedPath = true;
    if (item == "pad-types-wrong") g_scenario.padTypesWrong = true;
    if (item == "no-sha256-rsa") g_scenario.noSha256Rsa = true;
    if (item == "slots-reversed") g_scenario.slotsReversed = true;
    if (item == "ecdsa-hashing") g_scenario.ecdsaHashing = true;
    if (item == "pad-waits-for") words >> g_scenario.padWaitsFor;
    if (item == "serial") words >> g_scenario.serial;
    if (item == "fail-call") words >> g_scenario.failCall;
    if (item == "remove-at") words >> g_scenario.removeAt;
    if (item == "card") {
      g_scenario.otherDelay = 5;
      for (const char* call : {"C_GetAttributeValue", "C_FindObjects"}) g_scenario.delays[call] = 20;
      g_scenario.delays["C_Login"] = 50;
      g_scenario.delays["C_Sign"] = 150;
    }
    if (std::string call; item == "delay" && words >> call) words >> g_scenario.delays[call];
    if (std::string flag; item == "pin-flag" && words >> flag && kPinFlags.contains(flag)) {
      g_scenario.pinFlags |= kPinFlags.at(flag);
    }
    if (const auto eq = item.find('='); eq != std::string::npos) {
      g_scenario.injected[item.substr(0, eq)] = std::strtoul(item.c_str() + eq + 1, nullptr, 16);
    }
  }
}

// This vendor's calls so far, as the journal (which the tests empty with each new scenario)
// holds them: the count survives the module being unloaded and loaded again, as every token
// operation does.
long CallsSoFar() {
  const char* path = std::getenv("ORVEL_P11_JOURNAL");
  if (path == nullptr || *path == '\0') return 0;
  std::ifstream in(path);
  long calls = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(ORVEL_VENDOR " ")) ++calls;
  }
  return calls;
}

// Whether the token has been pulled out by now.
bool Removed() {
  return g_scenario.removeAt > 0 && CallsSoFar() + 1 >= g_scenario.removeAt;
}

// The injected return value of `call`, or CKR_OK.
CK_RV Injected(const char* call) {
  if (Removed()) return CKR_DEVICE_REMOVED;
  if (g_scenario.failCall > 0 && CallsSoFar() + 1 == g_scenario.failCall) return CKR_DEVICE_ERROR;
  const auto it = g_scenario.injected.find(call);
  return it == g_scenario.injected.end() ? CKR_OK : it->second;
}

// The time a card takes to answer `call`.
void Wait(const char* call) {
  const auto it = g_scenario.delays.find(call);
  const int ms = it == g_scenario.delays.end() ? g_scenario.otherDelay : it->second;
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// `onCard`: the call reaches the card; asking for an output's length does not.
CK_RV Done(const char* call, CK_RV rv, bool onCard = true) {
  if (onCard) Wait(call);
  Journal(call, rv);
  return rv;
}

bool LoadSoftHsm() {
  if (g_real != nullptr) return true;
  const char* backend = std::getenv("ORVEL_P11_BACKEND");
  void* lib = ::dlopen(backend != nullptr && *backend != '\0' ? backend : ORVEL_SOFTHSM_MODULE, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return false;
  auto get = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(lib, "C_GetFunctionList"));
  return get != nullptr && get(&g_real) == CKR_OK;
}

#define ORVEL_INJECT(call)                        \
  if (CK_RV rv = Injected(#call); rv != CKR_OK) { \
    return Done(#call, rv);                       \
  }

CK_UTF8CHAR* Utf8(const char* text) {
  return reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(text));
}

bool Closed(CK_SESSION_HANDLE session) {
  std::lock_guard hold(g_stateLock);
  return g_closed.count(session) > 0;
}

// The person at the keypad: waits as long as the scenario says, then "types" the test PIN; none
// when the program closed the session meanwhile to end the wait.
std::optional<std::string> TypedOnThePad(CK_SESSION_HANDLE session) {
  if (!g_scenario.padWaitsFor.empty()) {
    while (!std::filesystem::exists(g_scenario.padWaitsFor)) {
      if (Closed(session)) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return g_scenario.padTypesWrong ? std::string("wrong-pad-pin") : std::string(ORVEL_TEST_USER_PIN);
}

CK_RV Initialize(void* args) {
  ReadScenario();
  ORVEL_INJECT(C_Initialize);
  if (!g_scenario.token) {
    const CK_RV rv = g_initialized ? CKR_CRYPTOKI_ALREADY_INITIALIZED : CKR_OK;
    g_initialized = true;
    return Done("C_Initialize", rv);
  }
  if (!LoadSoftHsm()) return Done("C_Initialize", CKR_GENERAL_ERROR);
  return Done("C_Initialize", g_real->C_Initialize(args));
}

CK_RV Finalize(void* reserved) {
  {
    std::lock_guard hold(g_stateLock);
    std::fill(g_userPin.begin(), g_userPin.end(), '\0');
    g_userPin.clear();
    g_reauth.clear();
  }
  ORVEL_INJECT(C_Finalize);
  if (!g_scenario.token) {
    const CK_RV rv = g_initialized ? CKR_OK : CKR_CRYPTOKI_NOT_INITIALIZED;
    g_initialized = false;
    return Done("C_Finalize", rv);
  }
  return Done("C_Finalize", g_real->C_Finalize(reserved));
}

CK_RV GetSlotList(CK_BBOOL present, CK_SLOT_ID* slots, CK_ULONG* count) {
  if (Removed()) {
    *count = 0;
    return Done("C_GetSlotList", CKR_OK);
  }
  ORVEL_INJECT(C_GetSlotList);
  if (!g_scenario.token) {
    *count = 0;
    return Done("C_GetSlotList", CKR_OK);
  }
  const CK_RV rv = g_real->C_GetSlotList(present, slots, count);
  if (rv == CKR_OK && slots != nullptr && g_scenario.slotsReversed) std::reverse(slots, slots + *count);
  return Done("C_GetSlotList", rv);
}

CK_RV GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO* info) {
  // Read again, so that a test can change the token (its serial) under a running operation.
  {
    const Scenario before = g_scenario;
    ReadScenario();
    g_scenario.failCall = before.failCall;  // counted over the operation as it began
  }
  ORVEL_INJECT(C_GetTokenInfo);
  const CK_RV rv = g_real->C_GetTokenInfo(slot, info);
  if (rv == CKR_OK) {
    info->flags |= g_scenario.pinFlags;
    if (g_scenario.protectedPath) info->flags |= CKF_PROTECTED_AUTHENTICATION_PATH;
    if (!g_scenario.serial.empty()) {
      std::memset(info->serialNumber, ' ', sizeof info->serialNumber);
      std::memcpy(info->serialNumber, g_scenario.serial.data(),
                  std::min(g_scenario.serial.size(), sizeof info->serialNumber));
    }
  }
  return Done("C_GetTokenInfo", rv);
}

CK_RV GetMechanismList(CK_SLOT_ID slot, CK_MECHANISM_TYPE* list, CK_ULONG* count) {
  ORVEL_INJECT(C_GetMechanismList);
  CK_ULONG all = 0;
  CK_RV rv = g_real->C_GetMechanismList(slot, nullptr, &all);
  if (rv != CKR_OK) return Done("C_GetMechanismList", rv);
  std::vector<CK_MECHANISM_TYPE> mechanisms(all);
  rv = g_real->C_GetMechanismList(slot, mechanisms.data(), &all);
  if (rv != CKR_OK) return Done("C_GetMechanismList", rv);
  mechanisms.resize(all);
  if (g_scenario.noSha256Rsa) std::erase_if(mechanisms, [](CK_MECHANISM_TYPE m) { return kHashingRsa.contains(m); });
  if (g_scenario.ecdsaHashing && std::find(mechanisms.begin(), mechanisms.end(), CKM_ECDSA) != mechanisms.end()) {
    mechanisms.insert(mechanisms.end(), {CKM_ECDSA_SHA256, CKM_ECDSA_SHA384});
  }
  if (list != nullptr) {
    if (*count < mechanisms.size()) {
      *count = mechanisms.size();
      return Done("C_GetMechanismList", CKR_BUFFER_TOO_SMALL);
    }
    std::copy(mechanisms.begin(), mechanisms.end(), list);
  }
  *count = mechanisms.size();
  return Done("C_GetMechanismList", CKR_OK);
}

CK_RV OpenSession(CK_SLOT_ID slot, CK_FLAGS flags, void* app, CK_NOTIFY notify, CK_SESSION_HANDLE* session) {
  ORVEL_INJECT(C_OpenSession);
  const CK_RV rv = g_real->C_OpenSession(slot, flags, app, notify, session);
  if (rv == CKR_OK) {
    std::lock_guard hold(g_stateLock);
    g_closed.erase(*session);
  }
  return Done("C_OpenSession", rv);
}

CK_RV CloseSession(CK_SESSION_HANDLE session) {
  ORVEL_INJECT(C_CloseSession);
  {
    std::lock_guard hold(g_stateLock);
    g_closed.insert(session);
  }
  return Done("C_CloseSession", g_real->C_CloseSession(session));
}

CK_RV Login(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR* pin, CK_ULONG len) {
  ORVEL_INJECT(C_Login);
  std::string typed;
  if (g_scenario.protectedPath) {
    if (pin != nullptr) return Done("C_Login", CKR_ARGUMENTS_BAD);
    auto pad = TypedOnThePad(session);
    if (!pad) return Done("C_Login", CKR_FUNCTION_CANCELED);
    typed = std::move(*pad);
  } else if (pin != nullptr) {
    typed.assign(reinterpret_cast<const char*>(pin), len);
  }
  if (g_scenario.alwaysAuthenticate && user == CKU_CONTEXT_SPECIFIC) {
    std::lock_guard hold(g_stateLock);
    const auto it = g_reauth.find(session);
    if (it == g_reauth.end()) return Done("C_Login", CKR_OPERATION_NOT_INITIALIZED);
    if (typed != g_userPin) return Done("C_Login", CKR_PIN_INCORRECT);
    it->second = true;
    return Done("C_Login", CKR_OK);
  }
  const CK_RV rv = g_real->C_Login(session, user, Utf8(typed.c_str()), typed.size());
  if (rv == CKR_OK && user == CKU_USER) {
    std::lock_guard hold(g_stateLock);
    g_userPin = typed;
  }
  return Done("C_Login", rv);
}

CK_RV Logout(CK_SESSION_HANDLE session) {
  ORVEL_INJECT(C_Logout);
  return Done("C_Logout", g_real->C_Logout(session));
}

CK_RV SetPIN(CK_SESSION_HANDLE session, CK_UTF8CHAR* oldPin, CK_ULONG oldLen, CK_UTF8CHAR* newPin, CK_ULONG newLen) {
  ORVEL_INJECT(C_SetPIN);
  if (!g_scenario.protectedPath) return Done("C_SetPIN", g_real->C_SetPIN(session, oldPin, oldLen, newPin, newLen));
  if (oldPin != nullptr || newPin != nullptr) return Done("C_SetPIN", CKR_ARGUMENTS_BAD);
  const auto pad = TypedOnThePad(session);
  if (!pad) return Done("C_SetPIN", CKR_FUNCTION_CANCELED);
  const std::string& typedOld = *pad;
  const std::string typedNew = ORVEL_TEST_PAD_NEW_PIN;
  return Done("C_SetPIN", g_real->C_SetPIN(session, Utf8(typedOld.c_str()), typedOld.size(), Utf8(typedNew.c_str()),
                                           typedNew.size()));
}

CK_RV FindObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE* tmpl, CK_ULONG count) {
  ORVEL_INJECT(C_FindObjectsInit);
  return Done("C_FindObjectsInit", g_real->C_FindObjectsInit(session, tmpl, count));
}

CK_RV FindObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* found, CK_ULONG room, CK_ULONG* count) {
  ORVEL_INJECT(C_FindObjects);
  return Done("C_FindObjects", g_real->C_FindObjects(session, found, room, count));
}

CK_RV FindObjectsFinal(CK_SESSION_HANDLE session) {
  ORVEL_INJECT(C_FindObjectsFinal);
  return Done("C_FindObjectsFinal", g_real->C_FindObjectsFinal(session));
}

bool IsPrivateKey(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) {
  CK_OBJECT_CLASS cls = 0;
  CK_ATTRIBUTE a{CKA_CLASS, &cls, sizeof cls};
  return g_real->C_GetAttributeValue(session, object, &a, 1) == CKR_OK && cls == CKO_PRIVATE_KEY;
}

// The private key's attributes as the scenario changes them: CKA_MODULUS with a leading zero
// byte, CKA_ALWAYS_AUTHENTICATE true. Lengths and values as the module would give them.
CK_RV ChangedKeyAttributes(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE* attrs, CK_ULONG count) {
  std::vector<std::vector<unsigned char>> real(count);
  std::vector<CK_ATTRIBUTE> query(attrs, attrs + count);
  std::vector<bool> forced(count, false);
  for (CK_ULONG i = 0; i < count; ++i) {
    query[i].pValue = nullptr;
    if (g_scenario.alwaysAuthenticate && attrs[i].type == CKA_ALWAYS_AUTHENTICATE) {
      forced[i] = true;
      query[i].type = CKA_SIGN;  // a boolean every private key has, in its place
    }
  }
  CK_RV rv = g_real->C_GetAttributeValue(session, object, query.data(), count);
  if (rv != CKR_OK) return rv;
  for (CK_ULONG i = 0; i < count; ++i) {
    real[i].resize(query[i].ulValueLen);
    query[i].pValue = real[i].data();
  }
  rv = g_real->C_GetAttributeValue(session, object, query.data(), count);
  if (rv != CKR_OK) return rv;
  CK_RV answer = CKR_OK;
  for (CK_ULONG i = 0; i < count; ++i) {
    if (forced[i]) real[i] = {CK_TRUE};
    if (g_scenario.paddedModulus && attrs[i].type == CKA_MODULUS) real[i].insert(real[i].begin(), 0);
    if (attrs[i].pValue != nullptr) {
      if (attrs[i].ulValueLen < real[i].size()) {
        attrs[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
        answer = CKR_BUFFER_TOO_SMALL;
        continue;
      }
      std::memcpy(attrs[i].pValue, real[i].data(), real[i].size());
    }
    attrs[i].ulValueLen = real[i].size();
  }
  return answer;
}

CK_RV GetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE* attrs, CK_ULONG count) {
  ORVEL_INJECT(C_GetAttributeValue);
  if (!(g_scenario.paddedModulus || g_scenario.alwaysAuthenticate) || !IsPrivateKey(session, object)) {
    return Done("C_GetAttributeValue", g_real->C_GetAttributeValue(session, object, attrs, count));
  }
  return Done("C_GetAttributeValue", ChangedKeyAttributes(session, object, attrs, count));
}

CK_RV GenerateKey(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_ATTRIBUTE* tmpl, CK_ULONG count,
                  CK_OBJECT_HANDLE* key) {
  ORVEL_INJECT(C_GenerateKey);
  std::vector<CK_ATTRIBUTE> attrs(tmpl, tmpl + count);
  CK_BBOOL yes = CK_TRUE;
  if (g_scenario.sensitiveKeys) attrs.push_back({CKA_SENSITIVE, &yes, sizeof yes});
  if (g_scenario.fixedAesKey) {
    // The same key object, made from a known value instead of generated.
    static char value[] = "ORVEL-AES-KEY-16";
    std::erase_if(attrs, [](const CK_ATTRIBUTE& a) { return a.type == CKA_VALUE_LEN; });
    attrs.push_back({CKA_VALUE, value, 16});
    return Done("C_GenerateKey", g_real->C_CreateObject(session, attrs.data(), attrs.size(), key));
  }
  return Done("C_GenerateKey", g_real->C_GenerateKey(session, mechanism, attrs.data(), attrs.size(), key));
}

CK_RV DestroyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) {
  ORVEL_INJECT(C_DestroyObject);
  return Done("C_DestroyObject", g_real->C_DestroyObject(session, object));
}

CK_RV EncryptInit(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
  ORVEL_INJECT(C_EncryptInit);
  return Done("C_EncryptInit", g_real->C_EncryptInit(session, mechanism, key));
}

CK_RV Encrypt(CK_SESSION_HANDLE session, CK_BYTE* data, CK_ULONG len, CK_BYTE* out, CK_ULONG* outLen) {
  ORVEL_INJECT(C_Encrypt);
  return Done("C_Encrypt", g_real->C_Encrypt(session, data, len, out, outLen));
}

CK_RV SignInit(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
  ORVEL_INJECT(C_SignInit);
  if (g_scenario.noSha256Rsa && mechanism != nullptr && kHashingRsa.contains(mechanism->mechanism)) {
    return Done("C_SignInit", CKR_MECHANISM_INVALID);
  }
  CK_MECHANISM bare{CKM_ECDSA, nullptr, 0};
  if (g_scenario.ecdsaHashing && mechanism != nullptr) {
    const CK_MECHANISM_TYPE type = mechanism->mechanism;
    if (type == CKM_ECDSA) return Done("C_SignInit", CKR_MECHANISM_INVALID);
    if (type == CKM_ECDSA_SHA256 || type == CKM_ECDSA_SHA384) {
      {
        std::lock_guard hold(g_stateLock);
        g_ecdsaDigest[session] = type == CKM_ECDSA_SHA256 ? EVP_sha256() : EVP_sha384();
      }
      mechanism = &bare;
    }
  }
  const CK_RV rv = g_real->C_SignInit(session, mechanism, key);
  if (rv == CKR_OK && g_scenario.alwaysAuthenticate) {
    std::lock_guard hold(g_stateLock);
    g_reauth[session] = false;
  }
  return Done("C_SignInit", rv);
}

CK_RV Sign(CK_SESSION_HANDLE session, CK_BYTE* data, CK_ULONG len, CK_BYTE* sig, CK_ULONG* sigLen) {
  ORVEL_INJECT(C_Sign);
  if (g_scenario.alwaysAuthenticate) {
    std::lock_guard hold(g_stateLock);
    const auto it = g_reauth.find(session);
    if (it != g_reauth.end() && !it->second) {
      // A refused C_Sign ends the operation, as every C_Sign that is not a length query does:
      // SoftHSM's is ended by a signature nobody gets.
      CK_BYTE discarded[1024];
      CK_ULONG discardedLength = sizeof discarded;
      (void)g_real->C_Sign(session, data, len, discarded, &discardedLength);
      g_reauth.erase(it);
      return Done("C_Sign", CKR_USER_NOT_LOGGED_IN);
    }
    // The signature itself (not the length query) ends the operation and its login.
    if (it != g_reauth.end() && sig != nullptr) g_reauth.erase(it);
  }
  const EVP_MD* hashing = nullptr;
  {
    std::lock_guard hold(g_stateLock);
    if (auto it = g_ecdsaDigest.find(session); it != g_ecdsaDigest.end()) {
      hashing = it->second;
      if (sig != nullptr) g_ecdsaDigest.erase(it);
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLen = 0;
  if (hashing != nullptr) {
    EVP_Digest(data, len, digest, &digestLen, hashing, nullptr);
    data = digest;
    len = digestLen;
  }
  return Done("C_Sign", g_real->C_Sign(session, data, len, sig, sigLen), sig != nullptr);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST** list) {
  if (list == nullptr) return CKR_ARGUMENTS_BAD;
  JournalLine("load " ORVEL_VENDOR "\n");
  // Functions not wrapped below go straight to SoftHSM; a vendor without a token never calls them.
  if (!LoadSoftHsm()) return CKR_GENERAL_ERROR;
  g_list = *g_real;
  g_list.C_Initialize = Initialize;
  g_list.C_Finalize = Finalize;
  g_list.C_GetSlotList = GetSlotList;
  g_list.C_GetTokenInfo = GetTokenInfo;
  g_list.C_GetMechanismList = GetMechanismList;
  g_list.C_OpenSession = OpenSession;
  g_list.C_CloseSession = CloseSession;
  g_list.C_Login = Login;
  g_list.C_Logout = Logout;
  g_list.C_SetPIN = SetPIN;
  g_list.C_FindObjectsInit = FindObjectsInit;
  g_list.C_FindObjects = FindObjects;
  g_list.C_FindObjectsFinal = FindObjectsFinal;
  g_list.C_GetAttributeValue = GetAttributeValue;
  g_list.C_GenerateKey = GenerateKey;
  g_list.C_DestroyObject = DestroyObject;
  g_list.C_EncryptInit = EncryptInit;
  g_list.C_Encrypt = Encrypt;
  g_list.C_SignInit = SignInit;
  g_list.C_Sign = Sign;
  *list = &g_list;
  return CKR_OK;
}
