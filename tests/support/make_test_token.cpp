// Makes a SoftHSM token directory with the test PKI's users, for tests that run the program.
//   make_test_token DIR
#include <cstdio>

#include "support/softhsm.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  std::filesystem::create_directories(argv[1]);
  orvel::test::BuildTestToken(argv[1]);
  return 0;
}
