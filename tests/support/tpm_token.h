#pragma once
// The tests' second real token: libtpm2-pkcs11 on a software TPM (swtpm) of the test's own, with
// the test PINs and the given test users' RSA keys and certificates (support/tpm_token.sh makes
// the token). While it lives, the test module forwards to libtpm2-pkcs11 (ORVEL_P11_BACKEND),
// which finds this TPM and its store; after, the TPM is stopped and its folder removed.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "utils/bytes.h"
#include "utils/result.h"

namespace orvel::test {

class TpmToken {
 public:
  explicit TpmToken(const std::vector<std::string>& users);
  ~TpmToken();
  TpmToken(const TpmToken&) = delete;
  TpmToken& operator=(const TpmToken&) = delete;

  // Whether the token is there; otherwise what went wrong, in the tools' words.
  const Status& status() const { return status_; }
  // The CKA_ID of the key and certificate of the `index`th user given (from 0).
  static Bytes KeyId(size_t index);

 private:
  Status StartTpm();
  Status MakeToken(const std::vector<std::string>& users);

  std::filesystem::path dir_;
  pid_t swtpm_ = -1;
  Status status_;
};

}  // namespace orvel::test
