#include "support/servers.h"

#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <thread>

#include "support/openssl_helpers.h"
#include "support/softhsm.h"
#include "support/ws_client.h"

extern char** environ;

namespace orvel::test {
namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;

const fs::path kSupport = fs::path(ORVEL_SOURCE_DIR) / "tests/support";

// The first line the child writes, read within 30 s.
std::string FirstLine(int fd) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    char buf[256];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  return line;
}

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};

std::unique_ptr<::X509, Deleter<::X509, X509_free>> ReadCertificate(const fs::path& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) throw std::runtime_error("no " + path.string());
  ::X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  return std::unique_ptr<::X509, Deleter<::X509, X509_free>>(cert);
}

KeyPtr ReadKey(const fs::path& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) throw std::runtime_error("no " + path.string());
  KeyPtr key(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr), EVP_PKEY_free);
  std::fclose(f);
  return key;
}

}  // namespace

ScriptServer::ScriptServer(const std::vector<std::string>& arguments) {
  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe");
  std::vector<std::string> args = {"/usr/bin/python3"};
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    throw std::runtime_error("cannot start " + arguments.front());
  }
  const std::string line = FirstLine(out[0]);
  ::close(out[0]);
  if (!line.starts_with("ready ")) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    throw std::runtime_error(arguments.front() + " did not start: " + line);
  }
  port_ = static_cast<unsigned short>(std::stoi(line.substr(6)));
}

ScriptServer::~ScriptServer() {
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
}

CrlServer::CrlServer(double delaySeconds)
    : ScriptServer({(kSupport / "crl_server.py").string(), PkiDir().string(), "--port", "0", "--delay",
                    std::to_string(delaySeconds)}) {}

void CrlServer::SetRoute(const std::string& path, const nlohmann::json& route) {
  http::request<http::string_body> req{http::verb::put, "/_route" + path, 11};
  req.body() = route.dump();
  if (HttpExchange(port(), req).status != 204) throw std::runtime_error("the CRL server took no route for " + path);
}

nlohmann::json CrlServer::Log(const std::string& path) {
  const auto answer = HttpExchange(port(), http::request<http::string_body>{http::verb::get, "/_log", 11});
  nlohmann::json mine = nlohmann::json::array();
  for (const auto& entry : nlohmann::json::parse(answer.body)) {
    if (entry["path"] == path) mine.push_back(entry);
  }
  return mine;
}

bool CrlServer::WaitForRequests(const std::string& path, size_t count) {
  for (int i = 0; i < 600; ++i) {
    if (Log(path).size() >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TsaServer::TsaServer(const fs::path& state)
    : ScriptServer({(kSupport / "tsa_server.py").string(), PkiDir().string(), state.string()}), state_(state) {}

bool TsaServer::SilentHeld() const {
  return fs::exists(state_ / "silent-held");
}

void TsaServer::Release() const {
  std::ofstream(state_ / "release").flush();
}

Bytes IssueUserCertificate(const std::string& issuer, const std::string& keyOwner, long serial,
                           const std::string& crlUrl, const std::string& ocspUrl) {
  const auto authority = ReadCertificate(PkiDir() / "ca" / (issuer + ".cert.pem"));
  const KeyPtr authorityKey = ReadKey(PkiDir() / "ca" / (issuer + ".key.pem"));
  const KeyPtr key = PrivateKey(keyOwner);
  std::unique_ptr<::X509, Deleter<::X509, X509_free>> cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(authority.get()));
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "C", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("MN"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Issued Testuser"),
                             -1, -1, 0);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -86400);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400L * 30);
  X509_set_pubkey(cert.get(), key.get());
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, authority.get(), cert.get(), nullptr, nullptr, 0);
  std::vector<std::pair<int, std::string>> extensions = {
      {NID_basic_constraints, "critical,CA:FALSE"},
      {NID_key_usage, "critical,digitalSignature,nonRepudiation"},
      {NID_authority_key_identifier, "keyid:always"}};
  if (!crlUrl.empty()) extensions.push_back({NID_crl_distribution_points, "URI:" + crlUrl});
  if (!ocspUrl.empty()) extensions.push_back({NID_info_access, "OCSP;URI:" + ocspUrl});
  for (const auto& [nid, value] : extensions) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (ext == nullptr) throw std::runtime_error("extension " + value);
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  if (X509_sign(cert.get(), authorityKey.get(), EVP_sha256()) <= 0) throw std::runtime_error("X509_sign");
  unsigned char* der = nullptr;
  const int length = i2d_X509(cert.get(), &der);
  Bytes out(der, der + length);
  OPENSSL_free(der);
  return out;
}

Bytes IssueCrl(const std::string& issuer, const std::vector<long>& revoked) {
  const auto authority = ReadCertificate(PkiDir() / "ca" / (issuer + ".cert.pem"));
  const KeyPtr authorityKey = ReadKey(PkiDir() / "ca" / (issuer + ".key.pem"));
  std::unique_ptr<X509_CRL, Deleter<X509_CRL, X509_CRL_free>> crl(X509_CRL_new());
  X509_CRL_set_version(crl.get(), X509_CRL_VERSION_2);
  X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(authority.get()));
  std::unique_ptr<ASN1_TIME, Deleter<ASN1_TIME, ASN1_TIME_free>> lastUpdate(X509_gmtime_adj(nullptr, -3600));
  std::unique_ptr<ASN1_TIME, Deleter<ASN1_TIME, ASN1_TIME_free>> nextUpdate(X509_gmtime_adj(nullptr, 7 * 86400L));
  X509_CRL_set1_lastUpdate(crl.get(), lastUpdate.get());
  X509_CRL_set1_nextUpdate(crl.get(), nextUpdate.get());
  for (const long serial : revoked) {
    X509_REVOKED* entry = X509_REVOKED_new();
    std::unique_ptr<ASN1_INTEGER, Deleter<ASN1_INTEGER, ASN1_INTEGER_free>> number(ASN1_INTEGER_new());
    ASN1_INTEGER_set(number.get(), serial);
    X509_REVOKED_set_serialNumber(entry, number.get());
    X509_REVOKED_set_revocationDate(entry, lastUpdate.get());
    X509_CRL_add0_revoked(crl.get(), entry);
  }
  X509_CRL_sort(crl.get());
  if (X509_CRL_sign(crl.get(), authorityKey.get(), EVP_sha256()) <= 0) throw std::runtime_error("X509_CRL_sign");
  unsigned char* der = nullptr;
  const int length = i2d_X509_CRL(crl.get(), &der);
  Bytes out(der, der + length);
  OPENSSL_free(der);
  return out;
}

}  // namespace orvel::test
