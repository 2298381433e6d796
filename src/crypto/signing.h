#pragma once
#include "utils/bytes.h"
#include "utils/result.h"

namespace orvel::crypto {

// RSAES-PKCS1-v1_5 encryption of `data` to the RSA key of the DER certificate `certificate`.
// Needs no token.
Result<Bytes> P_EncryptRSA(ByteView data, ByteView certificate);

}  // namespace orvel::crypto
