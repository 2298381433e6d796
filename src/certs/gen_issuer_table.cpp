// Build-time generator of the trusted issuer table. Reads every *.pem file of a directory,
// each holding one chain (issuing authority first, self-signed root last), checks the chain
// and writes the table entries as C++ initialisers. Any broken file fails the build.
//
//   gen_issuer_table CHAINS_DIR OUTPUT
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct X509Free {
  void operator()(X509* c) const { X509_free(c); }
};
using Cert = std::unique_ptr<X509, X509Free>;

std::string Hex(const ASN1_OCTET_STRING* s) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  if (s == nullptr) return out;
  for (int i = 0; i < ASN1_STRING_length(s); ++i) {
    const unsigned char b = ASN1_STRING_get0_data(s)[i];
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::string SubjectKeyId(X509* cert) {
  return Hex(X509_get0_subject_key_id(cert));
}
std::string AuthorityKeyId(X509* cert) {
  return Hex(X509_get0_authority_key_id(cert));
}

std::string Base64Der(X509* cert) {
  unsigned char* der = nullptr;
  const int len = i2d_X509(cert, &der);
  std::string out(4 * ((len + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), der, len);
  OPENSSL_free(der);
  out.resize(n);
  return out;
}

std::string SubjectText(X509* cert) {
  char buf[512];
  X509_NAME_oneline(X509_get_subject_name(cert), buf, sizeof buf);
  return buf;
}

[[noreturn]] void Refuse(const fs::path& file, const std::string& why) {
  std::fprintf(stderr, "trusted chains: %s: %s\n", file.string().c_str(), why.c_str());
  std::exit(1);
}

std::vector<Cert> ReadChain(const fs::path& file) {
  FILE* f = std::fopen(file.c_str(), "r");
  if (f == nullptr) Refuse(file, "cannot be read");
  std::vector<Cert> chain;
  while (X509* c = PEM_read_X509(f, nullptr, nullptr, nullptr)) chain.emplace_back(c);
  std::fclose(f);
  return chain;
}

void CheckChain(const fs::path& file, const std::vector<Cert>& chain) {
  if (chain.empty()) Refuse(file, "holds no certificate");
  for (std::size_t i = 0; i < chain.size(); ++i) {
    if (SubjectKeyId(chain[i].get()).empty()) {
      Refuse(file, "certificate " + std::to_string(i + 1) + " (" + SubjectText(chain[i].get()) +
                       ") has no Subject Key Identifier");
    }
    if (i + 1 < chain.size() && AuthorityKeyId(chain[i].get()) != SubjectKeyId(chain[i + 1].get())) {
      Refuse(file, "the Authority Key Identifier of certificate " + std::to_string(i + 1) + " (" +
                       SubjectText(chain[i].get()) + ") is not the Subject Key Identifier of certificate " +
                       std::to_string(i + 2) + " (" + SubjectText(chain[i + 1].get()) + ")");
    }
  }
  X509* root = chain.back().get();
  EVP_PKEY* key = X509_get0_pubkey(root);
  if (X509_check_issued(root, root) != X509_V_OK || key == nullptr || X509_verify(root, key) != 1) {
    Refuse(file, "the last certificate (" + SubjectText(root) + ") is not a self-signed root");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s CHAINS_DIR OUTPUT\n", argv[0]);
    return 2;
  }
  const fs::path dir = argv[1];
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (entry.is_regular_file() && entry.path().extension() == ".pem") files.push_back(entry.path());
  }
  if (ec) Refuse(dir, ec.message());
  if (files.empty()) Refuse(dir, "no chain files (*.pem)");
  std::sort(files.begin(), files.end());

  std::map<std::string, fs::path> seen;
  std::string out = "// Generated from the trusted chain files; do not edit.\n";
  for (const auto& file : files) {
    const auto chain = ReadChain(file);
    CheckChain(file, chain);
    const std::string key = SubjectKeyId(chain.front().get());
    if (const auto it = seen.find(key); it != seen.end()) {
      Refuse(file, "its issuing authority already has an entry, from " + it->second.string());
    }
    seen.emplace(key, file);
    out += "{\"" + key + "\", {\n";
    for (const auto& cert : chain) out += "    \"" + Base64Der(cert.get()) + "\",\n";
    out += "}},\n";
  }

  // Rewrite only on change, so that an unchanged table does not rebuild its dependants.
  std::ifstream existing(argv[2]);
  const std::string old((std::istreambuf_iterator<char>(existing)), std::istreambuf_iterator<char>());
  if (old != out) std::ofstream(argv[2], std::ios::trunc) << out;
  return 0;
}
