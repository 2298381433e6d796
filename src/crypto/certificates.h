#pragma once
// Certificates read from the token, and the serial text that names one everywhere.
#include <optional>
#include <string>
#include <vector>

#include "crypto/hsm.h"
#include "crypto/pin.h"
#include "utils/bytes.h"
#include "utils/json.h"
#include "utils/result.h"
#include "utils/x509.h"

namespace orvel::crypto {

// One certificate object of the token. JSON keys are the field names, in this order.
struct X509 {
  std::string Label;             // CKA_LABEL bytes as they are
  Bytes CKAId;                   // CKA_ID
  Bytes Value;                   // CKA_VALUE: the DER certificate
  Bytes SerialNumber;            // unsigned big-endian, no leading zero bytes
  // How its private key signs (its JSON "Modulus" is an RSA key's modulus, else null); absent
  // for a key of a kind no token signs with here.
  std::optional<SignatureScheme> Key;
  std::string CN;                // last subject common name, or empty
  std::string IssuerCN;          // last issuer common name, or empty
  std::string ValidDate;         // notAfter, UTC, YYYY-MM-DD
};

// Fills the fields that come from the DER certificate itself.
Result<X509> ParseCertificate(std::string label, Bytes ckaId, Bytes value);

// The serial text: standard Base64 (with padding) of the serial number's bytes. The page,
// the PIN prompt answer, deletion and signing all name a certificate by it, and compare it
// as text: URL-safe letters or missing padding name nothing.
class SerialText {
 public:
  explicit SerialText(std::string text) : text_(std::move(text)) {}
  static SerialText Of(ByteView serialNumber);
  const std::string& text() const { return text_; }
  bool operator==(const SerialText&) const = default;

 private:
  std::string text_;
};

void WriteJson(JsonWriter& w, const X509& certificate);
void WriteJson(JsonWriter& w, const std::vector<X509>& certificates);

// The first certificate whose serial number bytes equal `serial`, or null.
const X509* FindBySerial(const std::vector<X509>& certificates, ByteView serial);

// What a caller says when choosing a certificate fails; where a message is absent the
// underlying error goes on as it is.
struct ChoiceMessages {
  std::optional<std::string> noInformation;  // the token's information cannot be read
  std::optional<std::string> unreadable;     // the token's certificates cannot be read
  std::optional<std::string> badSerial;      // the serial text is not Base64
  std::string notFound;                      // no certificate has that serial number
};

// The certificates visible without login, in the token's order.
Result<std::vector<X509>> P_ReadCertificates(hsm& token);
Status P_DeleteCertificate(hsm& token, const Pin& pin, const std::string& serialNumber);
// The private keys, RSA and EC, each in hex as what ties it to its certificate: an RSA key's
// modulus, an EC key's point (its CKA_ID where the token gives no point for it).
Result<std::vector<std::string>> P_ReadKeys(hsm& token, const Pin& pin);
// The RSA private key whose modulus is `modulus`, on the logged-in session.
Result<CK_OBJECT_HANDLE> P_GetPrivateKeyHandle(hsm& token, const Bytes& modulus);
// Remembers the private keys the token shows before login of the kinds `certificates` need,
// with their identifiers, moduli and CKA_ALWAYS_AUTHENTICATE, so that signing after the login
// needs no search.
Status P_FindVisibleKeys(hsm& token, const std::vector<X509>& certificates);
// Remembers the token's EC public keys (CKA_ID, CKA_EC_POINT), which confirm EC private keys
// that do not give their point themselves; read while the person types, they cost the
// signature nothing.
Status P_ReadEcPublicKeys(hsm& token);
// The private key of `cert`: among the keys found before login, the one with its CKA_ID and its
// public value, else one with its public value; otherwise searched on the logged-in session,
// by CKA_ID first (an RSA key's modulus searched with it) and among all keys of its kind where
// the identifiers do not match. An EC key is confirmed by CKA_EC_POINT, its own or its public
// key's. A key is never taken for a certificate whose public key it does not have.
Result<TokenKey> P_FindSigningKey(hsm& token, const X509& cert);

}  // namespace orvel::crypto
