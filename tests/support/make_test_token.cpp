// Makes a SoftHSM token directory with the test PKI's users, for tests that run the program;
// each further DER file becomes one more certificate on it (listed only: it has no key).
//   make_test_token DIR [CERTIFICATE.der ...]
#include <cstdio>
#include <fstream>
#include <iterator>

#include "support/softhsm.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DIR [CERTIFICATE.der ...]\n", argv[0]);
    return 2;
  }
  std::filesystem::create_directories(argv[1]);
  orvel::test::BuildTestToken(argv[1]);
  if (argc == 2) return 0;
  orvel::test::DirectToken token;
  for (int i = 2; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    const orvel::Bytes der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (der.empty()) {
      std::fprintf(stderr, "cannot read %s\n", argv[i]);
      return 1;
    }
    token.AddCertificate("extra-" + std::to_string(i - 1), orvel::Bytes{static_cast<std::uint8_t>(0xE0 + i)}, der);
  }
  return 0;
}
