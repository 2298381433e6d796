#pragma once
// Signing and encryption on the token, and encryption to a recipient's certificate.
#include "crypto/certificates.h"
#include "crypto/hsm.h"
#include "crypto/pin.h"
#include "utils/bytes.h"
#include "utils/result.h"

namespace orvel::crypto {

// SHA-256 with RSA (PKCS#1 v1.5) over `data`, by the key of `certificate`, logged in for it.
Result<Bytes> P_Sign(hsm& token, const Pin& pin, ByteView data, const X509& certificate);
// 16 random bytes; needs no token.
Bytes P_GenerateIV();
struct AesResult {
  Bytes ciphertext;
  Bytes key;
};
// AES-128-CBC with PKCS#7 padding under a fresh session key, whose value comes back with it.
Result<AesResult> P_EncryptAES(hsm& token, const Pin& pin, ByteView iv, ByteView data);

// RSAES-PKCS1-v1_5 encryption of `data` to the RSA key of the DER certificate `certificate`.
// Needs no token.
Result<Bytes> P_EncryptRSA(ByteView data, ByteView certificate);

}  // namespace orvel::crypto
