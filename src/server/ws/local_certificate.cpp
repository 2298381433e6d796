#include "server/ws/local_certificate.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>

#include "logger/logger.h"
#include "utils/fd.h"
#include "utils/x509.h"

namespace orvel::ws {
namespace {

constexpr char kCertificateFile[] = "loopback-certificate.pem";
constexpr char kKeyFile[] = "loopback-key.pem";
constexpr char kLockFile[] = ".loopback.lock";
// A PEM certificate or key of ours is well under 2 KB; anything far larger is not one.
constexpr std::size_t kMaxPemSize = 64 * 1024;

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

std::string Errno(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// Makes `path` and its missing parents; those it makes are private, as the XDG folders are.
Status MakeDirectories(const std::string& path) {
  for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string prefix = path.substr(0, slash);
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return Fail(Errno("mkdir " + prefix));
    if (slash == std::string::npos) return {};
  }
}

// The folder itself, never through a link, owned by this user and closed to others: the key
// lies in it.
Result<UniqueFd> OpenPrivateDirectory(const std::string& path) {
  if (path.empty() || path.front() != '/') return Fail("certificate folder is not an absolute path: " + path);
  if (auto made = MakeDirectories(path); !made) return Fail(made.error());
  UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return Fail(Errno("open " + path));
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) return Fail(Errno("stat " + path));
  if (st.st_uid != ::geteuid()) return Fail(path + " belongs to another user");
  if ((st.st_mode & 077) != 0 && ::fchmod(dir.get(), 0700) != 0) return Fail(Errno("chmod " + path));
  return dir;
}

// One writer at a time: the service and a command run at the same moment must not pair one's
// certificate with the other's key.
Result<UniqueFd> LockFolder(int dir, const std::string& path) {
  UniqueFd lock(::openat(dir, kLockFile, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock) return Fail(Errno("open " + path + "/" + kLockFile));
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return Fail(Errno("lock " + path + "/" + kLockFile));
  }
  return lock;
}

// A file of the folder, read whole: a regular file of ours, not a link. A key's mode is put
// right on the way, since its owner may have loosened it.
Result<std::string> ReadOwnFile(int dir, const char* name, std::optional<mode_t> mode) {
  UniqueFd fd(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return Fail(Errno(name));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(Errno(name));
  if (!S_ISREG(st.st_mode)) return Fail(std::string(name) + ": not a regular file");
  if (st.st_uid != ::geteuid()) return Fail(std::string(name) + ": belongs to another user");
  if (static_cast<std::size_t>(st.st_size) > kMaxPemSize) return Fail(std::string(name) + ": too large");
  if (mode && (st.st_mode & 07777) != *mode && ::fchmod(fd.get(), *mode) != 0) return Fail(Errno(name));
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  if (auto read = ReadAt(fd.get(), 0, reinterpret_cast<std::uint8_t*>(text.data()), text.size()); !read) {
    return Fail(std::string(name) + ": " + read.error().message);
  }
  return text;
}

BioPtr MemoryOf(const std::string& text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
}

// "Dec 15 18:00:00 2028 GMT"
std::string TimeText(const ASN1_TIME* time) {
  BioPtr out(BIO_new(BIO_s_mem()), BIO_free);
  ASN1_TIME_print(out.get(), time);
  char* data = nullptr;
  const long size = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// Why the certificate in the folder cannot be kept, or nothing when it can. `damaged` tells a
// fault (logged as such) from a certificate that has simply reached its renewal.
struct Verdict {
  std::string reason;
  bool damaged = true;
};

std::optional<Verdict> Inspect(int dir) {
  auto certificateText = ReadOwnFile(dir, kCertificateFile, std::nullopt);
  if (!certificateText) return Verdict{certificateText.error().message};
  auto keyText = ReadOwnFile(dir, kKeyFile, 0600);
  if (!keyText) return Verdict{keyText.error().message};
  CertPtr certificate(PEM_read_bio_X509(MemoryOf(*certificateText).get(), nullptr, nullptr, nullptr));
  if (!certificate) return Verdict{std::string(kCertificateFile) + ": not a PEM certificate"};
  KeyPtr key(PEM_read_bio_PrivateKey(MemoryOf(*keyText).get(), nullptr, nullptr, nullptr));
  if (!key) return Verdict{std::string(kKeyFile) + ": not a PEM private key"};
  if (X509_check_private_key(certificate.get(), key.get()) != 1) {
    return Verdict{"the key is not the certificate's"};
  }
  if (X509_check_ca(certificate.get()) != 0 || X509_check_ip_asc(certificate.get(), "127.0.0.1", 0) != 1 ||
      X509_check_host(certificate.get(), "localhost", 0, 0, nullptr) != 1) {
    return Verdict{"not a loopback server certificate of this program"};
  }
  if (X509_cmp_current_time(X509_get0_notBefore(certificate.get())) >= 0) {
    return Verdict{"valid only from " + TimeText(X509_get0_notBefore(certificate.get()))};
  }
  std::time_t renewal = std::time(nullptr) + std::time_t{kLocalCertificateRenewalDays} * 24 * 3600;
  if (X509_cmp_time(X509_get0_notAfter(certificate.get()), &renewal) <= 0) {
    return Verdict{"it ends " + TimeText(X509_get0_notAfter(certificate.get())), false};
  }
  return std::nullopt;
}

Status AddExtension(X509* certificate, X509V3_CTX& context, int nid, const char* value) {
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  if (extension == nullptr) return Fail(std::string("certificate extension ") + OBJ_nid2sn(nid));
  const int added = X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
  if (added != 1) return Fail(std::string("certificate extension ") + OBJ_nid2sn(nid));
  return {};
}

struct Pem {
  std::string certificate;
  std::string key;
};

std::string PemText(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

Result<Pem> MakeCertificate() {
  KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return Fail("P-256 key generation failed");
  CertPtr certificate(X509_new());
  if (!certificate || X509_set_version(certificate.get(), X509_VERSION_3) != 1) return Fail("X509_new failed");

  // A random positive serial: NSS refuses a second certificate with the issuer and serial of
  // one it has met before, and every renewal is a new certificate with the same issuer kind.
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return Fail("no random serial");
  serial[0] &= 0x7f;
  serial[0] |= 0x01;
  std::unique_ptr<BIGNUM, decltype(&BN_free)> number(BN_bin2bn(serial, sizeof serial, nullptr), BN_free);
  if (!number || !BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(certificate.get()))) {
    return Fail("certificate serial");
  }

  // A name of its own per certificate: a browser that still holds the previous one in memory
  // must not take it for the new one's issuer.
  char commonName[64];
  std::snprintf(commonName, sizeof commonName, "ORVEL Client loopback %02x%02x%02x%02x", serial[12], serial[13],
                serial[14], serial[15]);
  X509_NAME* name = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("ORVEL Client"), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  X509_set_issuer_name(certificate.get(), name);

  // An hour back, for clocks a little behind this one.
  constexpr long kHour = 3600;
  if (!X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -kHour) ||
      !X509_time_adj_ex(X509_getm_notAfter(certificate.get()), kLocalCertificateDays, -kHour, nullptr)) {
    return Fail("certificate validity");
  }
  if (X509_set_pubkey(certificate.get(), key.get()) != 1) return Fail("certificate key");

  X509V3_CTX context;
  X509V3_set_ctx(&context, certificate.get(), certificate.get(), nullptr, nullptr, 0);
  const std::pair<int, const char*> extensions[] = {
      {NID_basic_constraints, "critical,CA:FALSE"},
      {NID_key_usage, "critical,digitalSignature"},
      {NID_ext_key_usage, "serverAuth"},
      {NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
      {NID_subject_key_identifier, "hash"},
  };
  for (const auto& [nid, value] : extensions) {
    if (auto added = AddExtension(certificate.get(), context, nid, value); !added) return Fail(added.error());
  }
  if (X509_sign(certificate.get(), key.get(), EVP_sha256()) <= 0) return Fail("certificate signing failed");

  BioPtr certificatePem(BIO_new(BIO_s_mem()), BIO_free);
  BioPtr keyPem(BIO_new(BIO_s_mem()), BIO_free);
  if (!certificatePem || !keyPem || PEM_write_bio_X509(certificatePem.get(), certificate.get()) != 1 ||
      PEM_write_bio_PrivateKey(keyPem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Fail("PEM encoding failed");
  }
  return Pem{PemText(certificatePem.get()), PemText(keyPem.get())};
}

}  // namespace

Result<std::string> ConfigDirectory() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home != '/') return Fail("$HOME is not defined");
#if defined(__APPLE__)
  return std::string(home) + "/Library/Application Support/ORVEL Client";
#else
  // The XDG rule: a relative $XDG_CONFIG_HOME is to be ignored.
  const char* config = std::getenv("XDG_CONFIG_HOME");
  const std::string base = config != nullptr && *config == '/' ? std::string(config) : std::string(home) + "/.config";
  return base + "/orvel-client";
#endif
}

Result<LocalCertificate> EnsureLocalCertificate(const std::string& directory) {
  auto dir = OpenPrivateDirectory(directory);
  if (!dir) return Fail("loopback certificate: " + dir.error().message);
  auto lock = LockFolder(dir->get(), directory);
  if (!lock) return Fail("loopback certificate: " + lock.error().message);
  const LocalCertificate paths{directory + "/" + kCertificateFile, directory + "/" + kKeyFile};

  const bool existed = ::faccessat(dir->get(), kCertificateFile, F_OK, AT_SYMLINK_NOFOLLOW) == 0 ||
                       ::faccessat(dir->get(), kKeyFile, F_OK, AT_SYMLINK_NOFOLLOW) == 0;
  const std::optional<Verdict> verdict = existed ? Inspect(dir->get()) : Verdict{"", false};
  if (!verdict) return paths;

  auto made = MakeCertificate();
  if (!made) return Fail("loopback certificate: " + made.error().message);
  // The key first: should the certificate's write then fail, the next check finds a key that is
  // not the certificate's and makes a new pair.
  if (auto written = WriteReplacement(paths.keyPath, 0600, AsBytes(made->key)); !written) {
    return Fail("loopback certificate: " + written.error().message);
  }
  if (auto written = WriteReplacement(paths.certificatePath, 0644, AsBytes(made->certificate)); !written) {
    return Fail("loopback certificate: " + written.error().message);
  }
  if (!existed) {
    logger::Line("loopback certificate: made", paths.certificatePath);
  } else if (verdict->damaged) {
    logger::Line("loopback certificate: replaced a damaged one (" + verdict->reason + "):", paths.certificatePath);
  } else {
    logger::Line("loopback certificate: renewed, since " + verdict->reason + ":", paths.certificatePath);
  }
  return LocalCertificate{paths.certificatePath, paths.keyPath, true};
}

}  // namespace orvel::ws
