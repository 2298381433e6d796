#pragma once
// Signing and encryption on the token, and encryption to a recipient's certificate.
#include "crypto/certificates.h"
#include "crypto/hsm.h"
#include "crypto/login.h"
#include "crypto/pin.h"
#include "utils/bytes.h"
#include "utils/result.h"

namespace orvel::crypto {

// Remembers the mechanisms the token lists, which decide how P_Sign asks for a signature; a
// token that cannot list them is asked as one that can sign SHA-256 with RSA.
void P_ReadMechanisms(hsm& token);

// SHA-256 with RSA (PKCS#1 v1.5) over `data`, by the key of `certificate`, within `login`. A
// token that lists CKM_RSA_PKCS but not CKM_SHA256_RSA_PKCS is given the DER DigestInfo of the
// SHA-256 to sign raw: the same signature. A key with CKA_ALWAYS_AUTHENTICATE is logged in for
// again, with the same PIN, after C_SignInit.
Result<Bytes> P_Sign(LoginScope& login, ByteView data, const X509& certificate);
// 16 random bytes; needs no token.
Bytes P_GenerateIV();
struct AesResult {
  Bytes ciphertext;
  Bytes key;
};
// AES-128-CBC with PKCS#7 padding under a fresh session key, whose value comes back with it,
// within `login`. A token that makes no AES keys (C_GenerateKey answers
// CKR_FUNCTION_NOT_SUPPORTED or CKR_MECHANISM_INVALID) gets a key from the system's random
// source instead, and the program encrypts: the key leaves the program wrapped either way.
Result<AesResult> P_EncryptAES(LoginScope& login, ByteView iv, ByteView data);

// RSAES-PKCS1-v1_5 encryption of `data` to the RSA key of the DER certificate `certificate`.
// Needs no token.
Result<Bytes> P_EncryptRSA(ByteView data, ByteView certificate);

}  // namespace orvel::crypto
