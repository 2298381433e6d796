// Certificates and keys on the token: listing, deletion, key lookup.
#include "crypto/certificates.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>

#include "crypto/hsm.h"
#include "crypto/login.h"
#include "logger/logger.h"
#include "utils/base64.h"
#include "utils/x509.h"

namespace orvel::crypto {
namespace {

struct OpenSslFree {
  void operator()(BIGNUM* n) const { BN_free(n); }
  void operator()(unsigned char* p) const { OPENSSL_free(p); }
};
template <class T>
using OpenSslPtr = std::unique_ptr<T, OpenSslFree>;

Bytes BigEndian(const BIGNUM* n) {
  Bytes out(static_cast<size_t>(BN_num_bytes(n)));
  BN_bn2bin(n, out.data());
  return out;
}

std::string LastCommonName(const X509_NAME* name) {
  int last = -1;
  for (int i = -1; (i = X509_NAME_get_index_by_NID(name, NID_commonName, i)) >= 0;) last = i;
  if (last < 0) return {};
  unsigned char* utf8 = nullptr;
  const int len = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, last)));
  if (len < 0) return {};
  OpenSslPtr<unsigned char> owned(utf8);
  return std::string(reinterpret_cast<char*>(utf8), static_cast<size_t>(len));
}

std::optional<Bytes> RsaModulus(::X509* cert) {
  EVP_PKEY* key = X509_get0_pubkey(cert);
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return std::nullopt;
  BIGNUM* n = nullptr;
  if (EVP_PKEY_get_bn_param(key, "n", &n) != 1) return std::nullopt;
  OpenSslPtr<BIGNUM> owned(n);
  return BigEndian(n);
}

std::string UtcDate(const ASN1_TIME* time) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(time, &tm) != 1) return {};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buf;
}

const Template& CertificateTemplate() {
  static const Template t{UlongAttribute(CKA_CLASS, CKO_CERTIFICATE)};
  return t;
}
const Template& RsaPrivateKeyTemplate() {
  static const Template t{UlongAttribute(CKA_CLASS, CKO_PRIVATE_KEY), UlongAttribute(CKA_KEY_TYPE, CKK_RSA)};
  return t;
}

// Reads CKA_CERTIFICATE_TYPE (unused), CKA_LABEL, CKA_ID and CKA_VALUE, and parses. The room
// holds the certificates tokens carry, so a card answers in one round trip.
Result<X509> ReadCertificate(Module& module, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) {
  auto values = module.ReadAttributes(
      session, object,
      {{CKA_CERTIFICATE_TYPE, sizeof(CK_ULONG)}, {CKA_LABEL, 256}, {CKA_ID, 128}, {CKA_VALUE, 8192}});
  if (!values) return Fail(values.error());
  auto& v = *values;
  return ParseCertificate(ToString(*v[1]), std::move(*v[2]), std::move(*v[3]));
}

// Runs a search on `session` and gives its (at most 100) handles; the search is ended, so the
// session serves the next one.
Result<std::vector<CK_OBJECT_HANDLE>> Search(Module& module, CK_SESSION_HANDLE session, const Template& match,
                                             bool logFailures) {
  if (auto init = module.FindObjectsInit(session, match); !init) {
    if (logFailures) logger::Line("object find init failed: " + init.error().message);
    return Fail(init.error());
  }
  auto found = module.FindObjects(session);
  if (!found && logFailures) logger::Line("object find failed: " + found.error().message);
  (void)module.FindObjectsFinal(session);
  return found;
}

// The key's identifier, modulus and whether each signature needs its own login, in one read;
// none for a key whose modulus cannot be read.
Result<std::optional<TokenKey>> ReadKey(Module& module, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) {
  auto values = module.ReadAttributes(session, object,
                                      {{CKA_ID, 128, true}, {CKA_MODULUS, 1024, true}, {CKA_ALWAYS_AUTHENTICATE, 1, true}});
  if (!values) return Fail(values.error());
  auto& v = *values;
  if (!v[1]) return std::optional<TokenKey>();
  const bool always = v[2] && !v[2]->empty() && v[2]->front() != CK_FALSE;
  return TokenKey{object, v[0].value_or(Bytes()), std::move(*v[1]), always};
}

// The known key of `cert`: the one with its CKA_ID and its modulus, else one with its modulus.
const TokenKey* KnownKeyOf(const std::vector<TokenKey>& keys, const X509& cert) {
  const TokenKey* byModulus = nullptr;
  for (const TokenKey& key : keys) {
    if (key.modulus != *cert.Modulus) continue;
    if (key.id == cert.CKAId) return &key;
    if (byModulus == nullptr) byModulus = &key;
  }
  return byModulus;
}

}  // namespace

Result<X509> ParseCertificate(std::string label, Bytes ckaId, Bytes value) {
  CertPtr cert = ParseDerCertificate(value);
  if (!cert) return Fail("x509: malformed certificate");
  OpenSslPtr<BIGNUM> serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr));
  if (!serial) return Fail("x509: malformed serial number");

  X509 record;
  record.Label = std::move(label);
  record.CKAId = std::move(ckaId);
  record.SerialNumber = BigEndian(serial.get());
  record.Modulus = RsaModulus(cert.get());
  record.CN = LastCommonName(X509_get_subject_name(cert.get()));
  record.IssuerCN = LastCommonName(X509_get_issuer_name(cert.get()));
  record.ValidDate = UtcDate(X509_get0_notAfter(cert.get()));
  record.Value = std::move(value);
  return record;
}

SerialText SerialText::Of(ByteView serialNumber) {
  return SerialText(Base64Encode(serialNumber));
}

void WriteJson(JsonWriter& w, const X509& c) {
  w.BeginObject()
      .Member("Label", c.Label)
      .Member("CKAId", c.CKAId)
      .Member("Value", c.Value)
      .Member("SerialNumber", c.SerialNumber);
  w.Key("Modulus");
  if (c.Modulus) {
    w.Base64(*c.Modulus);
  } else {
    w.Null();
  }
  w.Member("CN", c.CN).Member("IssuerCN", c.IssuerCN).Member("ValidDate", c.ValidDate).EndObject();
}

void WriteJson(JsonWriter& w, const std::vector<X509>& certificates) {
  w.BeginArray();
  for (const auto& c : certificates) WriteJson(w, c);
  w.EndArray();
}

const X509* FindBySerial(const std::vector<X509>& certificates, ByteView serial) {
  const auto it = std::find_if(certificates.begin(), certificates.end(), [&](const X509& c) {
    return std::equal(c.SerialNumber.begin(), c.SerialNumber.end(), serial.begin(), serial.end());
  });
  return it == certificates.end() ? nullptr : &*it;
}

Result<std::vector<X509>> P_ReadCertificates(hsm& token) {
  // The operation's work session, not logged in: only the objects visible without the PIN are
  // listed.
  auto opened = token.WorkSession();
  if (!opened) {
    logger::Line("open session failed: " + opened.error().message);
    return Fail(opened.error());
  }
  const CK_SESSION_HANDLE own = *opened;

  auto handles = Search(token.module(), own, CertificateTemplate(), true);
  if (!handles) return Fail(handles.error());
  if (handles->empty()) {
    logger::Line("certificates not found.");
    return Fail("no certificates found");
  }
  std::vector<X509> certificates;
  certificates.reserve(handles->size());
  for (const auto object : *handles) {
    auto record = ReadCertificate(token.module(), own, object);
    if (!record) return Fail(record.error());
    certificates.push_back(std::move(*record));
  }
  return certificates;
}

Status P_DeleteCertificate(hsm& token, const Pin& pin, const std::string& serialNumber) {
  LoginScope login(token, pin);
  if (!login.status()) return login.status();

  auto handles = Search(token.module(), token.session(), CertificateTemplate(), true);
  if (!handles) return Fail(handles.error());
  if (handles->empty()) {
    logger::Line("certificates not found.");
    return Fail("no certificates found");
  }
  logger::Printf("Found %d certificates.\n", handles->size());

  const SerialText wanted(serialNumber);
  for (const auto object : *handles) {
    auto record = ReadCertificate(token.module(), token.session(), object);
    if (!record) return Fail(record.error());
    const SerialText serial = SerialText::Of(record->SerialNumber);
    logger::Printf("comparing %s to %s\n", serial.text(), wanted.text());
    if (serial == wanted) {
      if (auto destroyed = token.module().DestroyObject(token.session(), object); !destroyed) {
        logger::Printf("cant delete certificate %s\n", destroyed.error());
        return Fail("Гэрчилгээ устгалт амжилтгүй боллоо.");
      }
      return {};
    }
  }
  return Fail("Тоон гэрчилгээ олдсонгүй.");
}

Result<std::vector<std::string>> P_ReadKeys(hsm& token, const Pin& pin) {
  LoginScope login(token, pin);
  if (!login.status()) return Fail(login.status().error());

  auto handles = Search(token.module(), token.session(), RsaPrivateKeyTemplate(), false);
  if (!handles) return Fail(handles.error());
  if (handles->empty()) return Fail("Токен төхөөрөмжид түлхүүр байхгүй байна.");

  std::vector<std::string> keys;
  for (const auto object : *handles) {
    auto modulus = token.module().GetAttributeValue(token.session(), object, {CKA_MODULUS});
    if (!modulus) return Fail("Түлхүүрийн мэдээлэл таталт амжилтгүй: " + modulus.error().message);
    keys.push_back(ToHex(modulus->front()));
  }
  return keys;
}

Result<CK_OBJECT_HANDLE> P_GetPrivateKeyHandle(hsm& token, const Bytes& modulus) {
  auto handles = Search(token.module(), token.session(), RsaPrivateKeyTemplate(), false);
  if (!handles) return Fail(handles.error());
  for (const auto object : *handles) {
    auto value = token.module().GetAttributeValue(token.session(), object, {CKA_MODULUS});
    if (!value) return Fail("get attribtute value failed: " + value.error().message);
    if (value->front() == modulus) return object;
  }
  return Fail("key not found");
}

Status P_FindVisibleKeys(hsm& token) {
  auto session = token.WorkSession();
  if (!session) return Fail(session.error());
  auto handles = Search(token.module(), *session, RsaPrivateKeyTemplate(), false);
  if (!handles) return Fail(handles.error());
  for (const auto object : *handles) {
    auto key = ReadKey(token.module(), *session, object);
    if (!key) return Fail(key.error());
    if (*key) token.keys().push_back(std::move(**key));
  }
  return {};
}

Result<TokenKey> P_FindSigningKey(hsm& token, const X509& cert) {
  // A certificate without an RSA key has no modulus, and so no key on the token to sign with.
  if (!cert.Modulus) return Fail("key not found");
  if (const TokenKey* known = KnownKeyOf(token.keys(), cert)) return *known;
  // Keys the token shows only to the logged-in user: the one with the certificate's CKA_ID,
  // which must also have its modulus, else any with its modulus.
  Template byId = RsaPrivateKeyTemplate();
  byId.push_back(BytesAttribute(CKA_ID, cert.CKAId));
  auto handles = Search(token.module(), token.session(), byId, false);
  if (!handles) return Fail(handles.error());
  for (const auto object : *handles) {
    auto key = ReadKey(token.module(), token.session(), object);
    if (!key) return Fail(key.error());
    if (*key && (*key)->modulus == *cert.Modulus) return std::move(**key);
  }
  auto object = P_GetPrivateKeyHandle(token, *cert.Modulus);
  if (!object) return Fail(object.error());
  auto key = ReadKey(token.module(), token.session(), *object);
  if (!key) return Fail(key.error());
  if (!*key) return Fail("key not found");
  return std::move(**key);
}

}  // namespace orvel::crypto
