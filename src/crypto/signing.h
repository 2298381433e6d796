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
// token that cannot list them is asked as one that hashes RSA with SHA-256 and does not hash for
// ECDSA.
void P_ReadMechanisms(hsm& token);

// The signature over `data` by the key of `certificate`, within `login`, as the certificate's
// key decides (see SignatureScheme): RSA PKCS#1 v1.5 with SHA-256, or ECDSA with SHA-256 (SHA-384
// for keys of 384 bits and more) given as r‖s, as tokens and WebCrypto have it. Where the token
// lists no mechanism that hashes, it signs a digest the program makes (the DigestInfo for RSA):
// the same signature. A key with CKA_ALWAYS_AUTHENTICATE is logged in for again, with the same
// PIN, after C_SignInit; a key found only after the login learns that from its first signature.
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
