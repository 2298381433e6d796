#include "support/softhsm.h"

#include <dlfcn.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>
#include <thread>

#include "support/temp_home.h"
#include "utils/base64.h"

namespace orvel::test {
namespace fs = std::filesystem;

namespace {

std::string ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

CK_FUNCTION_LIST* SoftHsm() {
  static CK_FUNCTION_LIST* list = [] {
    void* lib = ::dlopen(ORVEL_SOFTHSM_MODULE, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) std::abort();
    CK_FUNCTION_LIST* f = nullptr;
    reinterpret_cast<CK_C_GetFunctionList>(::dlsym(lib, "C_GetFunctionList"))(&f);
    return f;
  }();
  return list;
}

void Check(CK_RV rv, const char* what) {
  if (rv != CKR_OK) {
    std::fprintf(stderr, "SoftHSM set-up: %s failed with 0x%lX\n", what, static_cast<unsigned long>(rv));
    std::abort();
  }
}

void WriteConf(const fs::path& dir) {
  fs::create_directories(dir / "tokens");
  std::ofstream(dir / "softhsm2.conf") << "directories.tokendir = " << (dir / "tokens").string()
                                       << "\nobjectstore.backend = file\nlog.level = ERROR\n";
  ::setenv("SOFTHSM2_CONF", (dir / "softhsm2.conf").c_str(), 1);
}

}  // namespace

void BuildTestToken(const fs::path& dir) {
  WriteConf(dir);
  const std::string init = std::string("softhsm2-util --init-token --free --label ") + kTokenLabel + " --so-pin " +
                           kSoPin + " --pin " + kUserPin + " >/dev/null";
  if (std::system(init.c_str()) != 0) std::abort();
  DirectToken token;
  std::uint8_t id = 1;
  for (const auto& name : UserNames()) {
    const PkiUser& user = User(name);
    const Bytes ckaId{id++};
    token.AddCertificate(name, ckaId, user.certificateDer);
    // eve's certificate stays without its key: one the token cannot sign for.
    if (name != "eve" && user.keyPem.find("BEGIN PRIVATE KEY") != std::string::npos) token.AddKey(name, ckaId, user.keyPem);
  }
}

namespace {

// Built once per process, and removed as it ends; a child it forked leaves it in place.
const fs::path& BaseToken() {
  struct Base {
    fs::path dir = MakeOwnedTempDir("orvel-base-token");
    pid_t owner = ::getpid();
    Base() { BuildTestToken(dir); }
    ~Base() {
      std::error_code ignored;
      if (::getpid() == owner) fs::remove_all(dir, ignored);
    }
  };
  static const Base base;
  return base.dir;
}

Bytes BnBytes(EVP_PKEY* key, const char* param) {
  BIGNUM* n = nullptr;
  if (EVP_PKEY_get_bn_param(key, param, &n) != 1) std::abort();
  Bytes out(static_cast<size_t>(BN_num_bytes(n)));
  BN_bn2bin(n, out.data());
  BN_free(n);
  return out;
}

struct Attr {
  CK_ATTRIBUTE_TYPE type;
  Bytes value;
};
Attr UlongAttr(CK_ATTRIBUTE_TYPE t, CK_ULONG v) {
  Bytes b(sizeof v);
  std::memcpy(b.data(), &v, sizeof v);
  return {t, b};
}
Attr BoolAttr(CK_ATTRIBUTE_TYPE t, bool v) {
  return {t, Bytes{static_cast<std::uint8_t>(v ? 1 : 0)}};
}

std::vector<CK_ATTRIBUTE> Raw(std::vector<Attr>& attrs) {
  std::vector<CK_ATTRIBUTE> out;
  for (auto& a : attrs) out.push_back({a.type, a.value.data(), static_cast<CK_ULONG>(a.value.size())});
  return out;
}

}  // namespace

const fs::path& PkiDir() {
  static const fs::path dir = ORVEL_TEST_PKI_DIR;
  return dir;
}

const std::vector<std::string>& UserNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    const auto manifest = nlohmann::json::parse(ReadText(PkiDir() / "manifest.json"));
    for (const auto& [name, _] : manifest["users"].items()) out.push_back(name);
    return out;
  }();
  return names;
}

const PkiUser& User(const std::string& name) {
  static const std::map<std::string, PkiUser> users = [] {
    std::map<std::string, PkiUser> out;
    const auto manifest = nlohmann::json::parse(ReadText(PkiDir() / "manifest.json"));
    for (const auto& [n, info] : manifest["users"].items()) {
      const std::string der = ReadText(PkiDir() / "users" / (n + ".cert.der"));
      out[n] = PkiUser{n, ToBytes(der), ReadText(PkiDir() / "users" / (n + ".key.pem")),
                       info["serial"].get<std::string>(), info["issuer"].get<std::string>(),
                       info["key"].get<std::string>()};
    }
    return out;
  }();
  return users.at(name);
}

DirectToken::DirectToken() : f_(SoftHsm()) {
  CK_C_INITIALIZE_ARGS args{};
  args.flags = CKF_OS_LOCKING_OK;
  Check(f_->C_Initialize(&args), "C_Initialize");
  CK_ULONG count = 0;
  Check(f_->C_GetSlotList(CK_TRUE, nullptr, &count), "C_GetSlotList");
  std::vector<CK_SLOT_ID> slots(count);
  Check(f_->C_GetSlotList(CK_TRUE, slots.data(), &count), "C_GetSlotList");
  for (const auto s : slots) {
    CK_TOKEN_INFO info{};
    if (f_->C_GetTokenInfo(s, &info) == CKR_OK &&
        std::string_view(reinterpret_cast<char*>(info.label), 32).starts_with(kTokenLabel)) {
      slot_ = s;
      break;
    }
  }
  Check(f_->C_OpenSession(slot_, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session_), "C_OpenSession");
  Check(f_->C_Login(session_, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(kUserPin)),
                    std::strlen(kUserPin)),
        "C_Login");
}

DirectToken::~DirectToken() {
  f_->C_Logout(session_);
  f_->C_CloseSession(session_);
  f_->C_Finalize(nullptr);
}

CK_OBJECT_HANDLE DirectToken::AddCertificate(const std::string& label, ByteView id, ByteView der) {
  const unsigned char* p = der.data();
  ::X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (cert == nullptr) std::abort();
  unsigned char* subject = nullptr;
  const int subjectLen = i2d_X509_NAME(X509_get_subject_name(cert), &subject);
  Bytes subjectDer(subject, subject + subjectLen);
  OPENSSL_free(subject);
  X509_free(cert);
  std::vector<Attr> attrs = {
      {CKA_SUBJECT, subjectDer},
      UlongAttr(CKA_CLASS, CKO_CERTIFICATE),
      UlongAttr(CKA_CERTIFICATE_TYPE, CKC_X_509),
      BoolAttr(CKA_TOKEN, true),
      BoolAttr(CKA_PRIVATE, false),
      {CKA_LABEL, ToBytes(label)},
      {CKA_ID, Bytes(id.begin(), id.end())},
      {CKA_VALUE, Bytes(der.begin(), der.end())},
  };
  auto raw = Raw(attrs);
  CK_OBJECT_HANDLE object = 0;
  Check(f_->C_CreateObject(session_, raw.data(), raw.size(), &object), "C_CreateObject(certificate)");
  return object;
}

CK_OBJECT_HANDLE DirectToken::AddKey(const std::string& label, ByteView id, const std::string& pem,
                                     bool visibleBeforeLogin) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr),
                                                          EVP_PKEY_free);
  if (!key) std::abort();
  const bool ec = EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_EC;
  std::vector<Attr> common = {
      BoolAttr(CKA_TOKEN, true),
      {CKA_LABEL, ToBytes(label)},
      {CKA_ID, Bytes(id.begin(), id.end())},
  };
  std::vector<Attr> attrs = common;
  attrs.insert(attrs.end(), {
                                UlongAttr(CKA_CLASS, CKO_PRIVATE_KEY),
                                UlongAttr(CKA_KEY_TYPE, ec ? CKK_EC : CKK_RSA),
                                BoolAttr(CKA_PRIVATE, !visibleBeforeLogin),
                                BoolAttr(CKA_SENSITIVE, true),
                                BoolAttr(CKA_SIGN, true),
                            });
  if (ec) {
    // CKA_EC_PARAMS: the curve's named OID; CKA_EC_POINT: the uncompressed point in an OCTET
    // STRING, as most tokens give it.
    char curve[64] = {};
    EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve, sizeof curve, nullptr);
    ASN1_OBJECT* oid = OBJ_txt2obj(curve, 0);
    unsigned char* params = nullptr;
    const int paramsLen = i2d_ASN1_OBJECT(oid, &params);
    const Bytes ecParams(params, params + paramsLen);
    OPENSSL_free(params);
    ASN1_OBJECT_free(oid);
    unsigned char point[160];
    size_t pointLen = 0;
    EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &pointLen);
    Bytes ecPoint{0x04, static_cast<std::uint8_t>(pointLen)};
    if (pointLen >= 0x80) ecPoint = {0x04, 0x81, static_cast<std::uint8_t>(pointLen)};
    ecPoint.insert(ecPoint.end(), point, point + pointLen);
    attrs.push_back({CKA_EC_PARAMS, ecParams});
    attrs.push_back({CKA_VALUE, BnBytes(key.get(), OSSL_PKEY_PARAM_PRIV_KEY)});
    std::vector<Attr> pub = common;
    pub.insert(pub.end(), {UlongAttr(CKA_CLASS, CKO_PUBLIC_KEY), UlongAttr(CKA_KEY_TYPE, CKK_EC),
                           BoolAttr(CKA_PRIVATE, false), BoolAttr(CKA_VERIFY, true), {CKA_EC_PARAMS, ecParams},
                           {CKA_EC_POINT, ecPoint}});
    auto rawPublic = Raw(pub);
    CK_OBJECT_HANDLE publicKey = 0;
    Check(f_->C_CreateObject(session_, rawPublic.data(), rawPublic.size(), &publicKey), "C_CreateObject(public key)");
  } else {
    attrs.insert(attrs.end(), {
                                  BoolAttr(CKA_DECRYPT, true),
                                  {CKA_MODULUS, BnBytes(key.get(), OSSL_PKEY_PARAM_RSA_N)},
                                  {CKA_PUBLIC_EXPONENT, BnBytes(key.get(), OSSL_PKEY_PARAM_RSA_E)},
                                  {CKA_PRIVATE_EXPONENT, BnBytes(key.get(), OSSL_PKEY_PARAM_RSA_D)},
                                  {CKA_PRIME_1, BnBytes(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR1)},
                                  {CKA_PRIME_2, BnBytes(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR2)},
                                  {CKA_EXPONENT_1, BnBytes(key.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1)},
                                  {CKA_EXPONENT_2, BnBytes(key.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2)},
                                  {CKA_COEFFICIENT, BnBytes(key.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1)},
                              });
  }
  auto raw = Raw(attrs);
  CK_OBJECT_HANDLE object = 0;
  Check(f_->C_CreateObject(session_, raw.data(), raw.size(), &object), "C_CreateObject(private key)");
  return object;
}

std::vector<CK_OBJECT_HANDLE> DirectToken::FindAll(CK_OBJECT_CLASS cls) {
  CK_ATTRIBUTE match{CKA_CLASS, &cls, sizeof cls};
  Check(f_->C_FindObjectsInit(session_, &match, 1), "C_FindObjectsInit");
  std::vector<CK_OBJECT_HANDLE> found(1000);
  CK_ULONG count = 0;
  Check(f_->C_FindObjects(session_, found.data(), found.size(), &count), "C_FindObjects");
  f_->C_FindObjectsFinal(session_);
  found.resize(count);
  return found;
}

void DirectToken::DestroyAll(CK_OBJECT_CLASS cls) {
  for (const auto object : FindAll(cls)) Check(f_->C_DestroyObject(session_, object), "C_DestroyObject");
}

size_t DirectToken::Count(CK_OBJECT_CLASS cls) {
  return FindAll(cls).size();
}

CK_TOKEN_INFO DirectToken::TokenInfo() {
  CK_TOKEN_INFO info{};
  Check(f_->C_GetTokenInfo(slot_, &info), "C_GetTokenInfo");
  return info;
}

bool SoftHsmInitialized() {
  CK_C_INITIALIZE_ARGS args{};
  args.flags = CKF_OS_LOCKING_OK;
  const CK_RV rv = SoftHsm()->C_Initialize(&args);
  if (rv == CKR_OK) SoftHsm()->C_Finalize(nullptr);
  return rv == CKR_CRYPTOKI_ALREADY_INITIALIZED;
}

void ResetSoftHsm() {
  SoftHsm()->C_Finalize(nullptr);
}

void TokenTest::SetUp() {
  const fs::path& base = BaseToken();
  ResetSoftHsm();
  dir_ = MakeOwnedTempDir("orvel-token");
  fs::copy(base / "tokens", dir_ / "tokens", fs::copy_options::recursive);
  WriteConf(dir_);
  ::setenv("ORVEL_P11_SCENARIO", (dir_ / "scenario").c_str(), 1);
  ::setenv("ORVEL_P11_JOURNAL", (dir_ / "journal").c_str(), 1);
  SetScenario("a token\n");
}

void TokenTest::TearDown() {
  ResetSoftHsm();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

void TokenTest::SetScenario(const std::string& lines) {
  std::ofstream(dir_ / "scenario", std::ios::trunc) << lines;
  std::error_code ec;
  fs::remove(dir_ / "journal", ec);
}

std::vector<std::string> TokenTest::Journal() {
  std::vector<std::string> lines;
  std::ifstream in(dir_ / "journal");
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool TokenTest::WaitForJournal(const std::string& line, size_t times) {
  for (int i = 0; i < 400; ++i) {
    const auto journal = Journal();
    if (static_cast<size_t>(std::count(journal.begin(), journal.end(), line)) >= times) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ADD_FAILURE() << "the journal never held \"" << line << "\" " << times << " times";
  return false;
}

}  // namespace orvel::test
