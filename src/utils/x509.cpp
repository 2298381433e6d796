#include "utils/x509.h"

namespace orvel {

CertPtr ParseDerCertificate(ByteView der) {
  const unsigned char* p = der.data();
  CertPtr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (cert && p != der.data() + der.size()) cert.reset();
  return cert;
}

}  // namespace orvel
