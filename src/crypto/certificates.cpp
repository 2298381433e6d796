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
Template PrivateKeyTemplate(CK_KEY_TYPE type) {
  return {UlongAttribute(CKA_CLASS, CKO_PRIVATE_KEY), UlongAttribute(CKA_KEY_TYPE, type)};
}
CK_KEY_TYPE KeyTypeOf(const SignatureScheme& scheme) {
  return scheme.kind == SignatureScheme::Kind::Rsa ? CKK_RSA : CKK_EC;
}

// The point a CKA_EC_POINT holds: most modules give the DER OCTET STRING around it, some the bare
// point. An uncompressed point starts with 04 too, but is one byte longer than twice a
// coordinate, never the length its second byte would announce.
ByteView BarePoint(ByteView value) {
  if (value.size() < 2 || value[0] != 0x04) return value;
  size_t header = 2, length = value[1];
  if (length & 0x80) {
    const size_t count = length & 0x7f;
    if (count == 0 || count > 2 || value.size() < 2 + count) return value;
    length = 0;
    for (size_t i = 0; i < count; ++i) length = (length << 8) | value[2 + i];
    header += count;
  }
  return header + length == value.size() ? value.subspan(header) : value;
}

// Whether a CKA_EC_POINT is the certificate's point.
bool SamePoint(ByteView token, ByteView point) {
  return std::ranges::equal(token, point) || std::ranges::equal(BarePoint(token), point);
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

// A private key of `type` (as its search asked): its identifier, an RSA key's modulus, and
// whether each signature needs its own login, in one read, each attribute one the key has; none
// for an RSA key whose modulus cannot be read. An EC private key seldom gives its point: its
// public key does (see KeyOf).
Result<std::optional<TokenKey>> ReadKey(Module& module, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                                        CK_KEY_TYPE type) {
  std::vector<AttributeQuery> queries = {{CKA_ID, 128, true}, {CKA_ALWAYS_AUTHENTICATE, 1, true}};
  if (type == CKK_RSA) queries.push_back({CKA_MODULUS, 1024, true});
  auto values = module.ReadAttributes(session, object, queries);
  if (!values) return Fail(values.error());
  auto& v = *values;
  if (type == CKK_RSA && !v[2]) return std::optional<TokenKey>();
  const bool always = v[1] && !v[1]->empty() && v[1]->front() != CK_FALSE;
  return TokenKey{object, type, v[0].value_or(Bytes()), type == CKK_RSA ? std::move(*v[2]) : Bytes(), always};
}

// The key types of `certificates` that a token here signs with.
std::vector<CK_KEY_TYPE> KeyTypesOf(const std::vector<X509>& certificates) {
  std::vector<CK_KEY_TYPE> types;
  for (const X509& c : certificates) {
    if (c.Key && std::ranges::find(types, KeyTypeOf(*c.Key)) == types.end()) types.push_back(KeyTypeOf(*c.Key));
  }
  return types;
}

// Whether `key` is the private key of `cert`: its modulus or its point, the point given by the
// key itself or by the public key under its CKA_ID.
bool KeyOf(hsm& token, const TokenKey& key, const SignatureScheme& cert) {
  if (key.type != KeyTypeOf(cert)) return false;
  if (key.type == CKK_RSA) return key.publicValue == cert.publicValue;
  if (!key.publicValue.empty()) return SamePoint(key.publicValue, cert.publicValue);
  const auto& publicKeys = token.publicKeys();
  return publicKeys && std::ranges::any_of(*publicKeys, [&](const TokenPublicKey& p) {
           return p.id == key.id && SamePoint(p.point, cert.publicValue);
         });
}

// The known key of `cert`: the one with its CKA_ID and its public value, else one with its
// public value.
const TokenKey* KnownKeyOf(hsm& token, const X509& cert) {
  const TokenKey* other = nullptr;
  for (const TokenKey& key : token.keys()) {
    if (!KeyOf(token, key, *cert.Key)) continue;
    if (key.id == cert.CKAId) return &key;
    if (other == nullptr) other = &key;
  }
  return other;
}

// The private key of `cert` among the keys of its kind a search with `match` finds on the
// logged-in session: each is read and confirmed; an EC key that no public key confirms, by its
// own CKA_EC_POINT where it gives one.
Result<std::optional<TokenKey>> FirstKeyOf(hsm& token, const X509& cert, const Template& match) {
  const CK_KEY_TYPE type = KeyTypeOf(*cert.Key);
  auto handles = Search(token.module(), token.session(), match, false);
  if (!handles) return Fail(handles.error());
  for (const auto object : *handles) {
    auto key = ReadKey(token.module(), token.session(), object, type);
    if (!key) return Fail(key.error());
    if (!*key) continue;
    if (KeyOf(token, **key, *cert.Key)) return key;
    if (type != CKK_EC) continue;
    auto point = token.module().ReadAttributes(token.session(), object, {{CKA_EC_POINT, 160, true}});
    if (!point) return Fail(point.error());
    if (point->front()) {
      (*key)->publicValue = std::move(*point->front());
      if (KeyOf(token, **key, *cert.Key)) return key;
    }
  }
  return std::optional<TokenKey>();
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
  record.Key = SchemeOf(cert.get());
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
  if (c.Key && c.Key->kind == SignatureScheme::Kind::Rsa) {
    w.Base64(c.Key->publicValue);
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

  std::vector<TokenKey> found;
  for (const CK_KEY_TYPE type : {CKK_RSA, CKK_EC}) {
    auto handles = Search(token.module(), token.session(), PrivateKeyTemplate(type), false);
    if (!handles) return Fail(handles.error());
    for (const auto object : *handles) {
      auto key = ReadKey(token.module(), token.session(), object, type);
      if (!key) return Fail("Түлхүүрийн мэдээлэл таталт амжилтгүй: " + key.error().message);
      if (*key) found.push_back(std::move(**key));
    }
  }
  if (found.empty()) return Fail("Токен төхөөрөмжид түлхүүр байхгүй байна.");
  // An EC key that gives no point of its own is shown by its public key's.
  if (std::ranges::any_of(found, [](const TokenKey& k) { return k.type == CKK_EC && k.publicValue.empty(); })) {
    if (auto read = P_ReadEcPublicKeys(token); !read) {
      return Fail("Түлхүүрийн мэдээлэл таталт амжилтгүй: " + read.error().message);
    }
  }
  std::vector<std::string> keys;
  for (const TokenKey& key : found) {
    Bytes shown = key.publicValue;
    if (shown.empty() && token.publicKeys()) {
      for (const TokenPublicKey& p : *token.publicKeys()) {
        if (p.id == key.id) shown = p.point;
      }
    }
    keys.push_back(ToHex(shown.empty() ? ByteView(key.id) : key.type == CKK_EC ? BarePoint(shown) : ByteView(shown)));
  }
  return keys;
}

Result<CK_OBJECT_HANDLE> P_GetPrivateKeyHandle(hsm& token, const Bytes& modulus) {
  auto handles = Search(token.module(), token.session(), PrivateKeyTemplate(CKK_RSA), false);
  if (!handles) return Fail(handles.error());
  for (const auto object : *handles) {
    auto value = token.module().GetAttributeValue(token.session(), object, {CKA_MODULUS});
    if (!value) return Fail("get attribtute value failed: " + value.error().message);
    if (value->front() == modulus) return object;
  }
  return Fail("key not found");
}

Status P_FindVisibleKeys(hsm& token, const std::vector<X509>& certificates) {
  auto session = token.WorkSession();
  if (!session) return Fail(session.error());
  for (const CK_KEY_TYPE type : KeyTypesOf(certificates)) {
    auto handles = Search(token.module(), *session, PrivateKeyTemplate(type), false);
    if (!handles) return Fail(handles.error());
    for (const auto object : *handles) {
      auto key = ReadKey(token.module(), *session, object, type);
      if (!key) return Fail(key.error());
      if (*key) token.keys().push_back(std::move(**key));
    }
  }
  return {};
}

Status P_ReadEcPublicKeys(hsm& token) {
  if (token.publicKeys()) return {};
  // The operation's session: the logged-in one once there is one, else the work session.
  Result<CK_SESSION_HANDLE> session = token.LoggedIn() ? Result<CK_SESSION_HANDLE>(token.session()) : token.WorkSession();
  if (!session) return Fail(session.error());
  const Template match{UlongAttribute(CKA_CLASS, CKO_PUBLIC_KEY), UlongAttribute(CKA_KEY_TYPE, CKK_EC)};
  auto handles = Search(token.module(), *session, match, false);
  if (!handles) return Fail(handles.error());
  std::vector<TokenPublicKey> keys;
  for (const auto object : *handles) {
    auto values = token.module().ReadAttributes(*session, object, {{CKA_ID, 128, true}, {CKA_EC_POINT, 160, true}});
    if (!values) return Fail(values.error());
    if ((*values)[1]) keys.push_back({(*values)[0].value_or(Bytes()), std::move(*(*values)[1])});
  }
  token.publicKeys() = std::move(keys);
  return {};
}

Result<TokenKey> P_FindSigningKey(hsm& token, const X509& cert) {
  // A certificate whose key no token here signs with has no key on the token to sign with.
  if (!cert.Key) return Fail("key not found");
  const SignatureScheme& scheme = *cert.Key;
  if (const TokenKey* known = KnownKeyOf(token, cert)) return *known;
  // Keys the token shows only to the logged-in user, found so that the search alone confirms
  // them and no attribute is read that the signature does not need: an RSA key is searched with
  // its modulus; an EC key under the CKA_ID of a public key with the certificate's point.
  Template byId = PrivateKeyTemplate(KeyTypeOf(scheme));
  byId.push_back(BytesAttribute(CKA_ID, cert.CKAId));
  Template confirmed = byId;
  if (scheme.kind == SignatureScheme::Kind::Rsa) {
    confirmed.push_back(BytesAttribute(CKA_MODULUS, scheme.publicValue));
  } else if (!token.publicKeys()) {
    (void)P_ReadEcPublicKeys(token);
  }
  const TokenKey candidate{0, KeyTypeOf(scheme), cert.CKAId, {}, std::nullopt};
  if (scheme.kind == SignatureScheme::Kind::Rsa || KeyOf(token, candidate, scheme)) {
    auto handles = Search(token.module(), token.session(), confirmed, false);
    if (!handles) return Fail(handles.error());
    if (!handles->empty()) {
      TokenKey found = candidate;
      found.handle = handles->front();
      if (scheme.kind == SignatureScheme::Kind::Rsa) found.publicValue = scheme.publicValue;
      return found;
    }
  }
  // The one with the certificate's CKA_ID, confirmed, else any of its kind that is.
  auto byIdentifier = FirstKeyOf(token, cert, byId);
  if (!byIdentifier) return Fail(byIdentifier.error());
  if (*byIdentifier) return std::move(**byIdentifier);
  auto anyOfItsKind = FirstKeyOf(token, cert, PrivateKeyTemplate(KeyTypeOf(scheme)));
  if (!anyOfItsKind) return Fail(anyOfItsKind.error());
  if (*anyOfItsKind) return std::move(**anyOfItsKind);
  return Fail("key not found");
}

}  // namespace orvel::crypto
