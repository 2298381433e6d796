#include "server/ws/trust.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string_view>

#include "utils/bytes.h"
#include "utils/fd.h"
#include "utils/process.h"
#include "utils/x509.h"

namespace orvel::ws {
namespace {

namespace fs = std::filesystem;

constexpr char kRecordFile[] = "loopback-trust";

// One store the certificate can be trusted in: "nss" and an NSS database folder, or
// "keychain" and a keychain file.
struct Store {
  std::string kind;
  std::string location;
  bool operator==(const Store&) const = default;
};

// A line of the record: the store and the SHA-1 of the certificate trusted there.
struct Entry {
  Store store;
  std::string sha1;
};

Result<std::string> Home() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home != '/') return Fail("$HOME is not defined");
  return std::string(home);
}

std::string RecordPath(const std::string& directory) {
  return directory + "/" + kRecordFile;
}

std::vector<Entry> ReadRecord(const std::string& directory) {
  std::vector<Entry> entries;
  std::ifstream in(RecordPath(directory));
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    Entry entry;
    if (std::getline(fields, entry.store.kind, '\t') && std::getline(fields, entry.store.location, '\t') &&
        std::getline(fields, entry.sha1)) {
      entries.push_back(std::move(entry));
    }
  }
  return entries;
}

Status WriteRecord(const std::string& directory, const std::vector<Entry>& entries) {
  const std::string path = RecordPath(directory);
  if (entries.empty()) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(path + ": " + std::strerror(errno));
    return {};
  }
  std::string text;
  for (const auto& e : entries) text += e.store.kind + "\t" + e.store.location + "\t" + e.sha1 + "\n";
  return WriteReplacement(path, 0600, AsBytes(text));
}

// Upper-case hexadecimal, as the keychain tools print and take it.
Result<std::string> Sha1Of(const std::string& certificatePath) {
  std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_file(certificatePath.c_str(), "r"), BIO_free);
  CertPtr certificate(in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!certificate) return Fail(certificatePath + ": not a PEM certificate");
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (X509_digest(certificate.get(), EVP_sha1(), digest, &size) != 1) return Fail("certificate digest");
  std::string hex = ToHex(ByteView(digest, size));
  std::transform(hex.begin(), hex.end(), hex.begin(), [](unsigned char c) { return std::toupper(c); });
  return hex;
}

// Runs a store's tool: what it printed, or its failure in its own words.
Result<std::string> Tool(const std::vector<std::string>& argv, std::optional<std::chrono::milliseconds> limit) {
  ProgramOutcome run = RunProgram(argv, RunOptions{.mergeStderr = true, .timeLimit = limit});
  if (run.status) return std::move(run.output);
  while (!run.output.empty() && std::isspace(static_cast<unsigned char>(run.output.back()))) run.output.pop_back();
  std::string message = argv[0] + " " + argv[1] + ": " + run.status.error().message;
  if (!run.output.empty()) message += ": " + run.output;
  return Fail(message);
}

Status Succeeded(const Result<std::string>& run) {
  if (!run) return Fail(run.error());
  return {};
}

#if defined(__APPLE__)

std::vector<Store> Stores(const std::string& home) {
  return {{"keychain", home + "/Library/Keychains/login.keychain-db"}};
}

// Adding trust settings makes the system ask the person for their password: that wait is
// theirs, and has no limit.
Status Add(const Store& store, const std::string& certificatePath) {
  return Succeeded(Tool({"security", "add-trusted-cert", "-r", "trustRoot", "-p", "ssl", "-s", "127.0.0.1", "-k",
                         store.location, certificatePath},
                        std::nullopt));
}

// The certificate and, with -t, the trust settings that were added for it.
Status Remove(const Entry& entry) {
  return Succeeded(
      Tool({"security", "delete-certificate", "-Z", entry.sha1, "-t", entry.store.location}, std::nullopt));
}

std::string Describe(const Store& store) {
  return "the login keychain (" + store.location + ")";
}

#else

constexpr std::chrono::milliseconds kCertutilLimit{60'000};

std::string Database(const Store& store) {
  return "sql:" + store.location;
}

// certutil with `arguments` on the store's database.
Result<std::string> Certutil(const Store& store, const char* operation, std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), {"certutil", operation, "-d", Database(store)});
  auto run = Tool(arguments, kCertutilLimit);
  if (!run && !OnPath("certutil")) return Fail(run.error().message + " (it comes with NSS's tools: libnss3-tools)");
  return run;
}

// Firefox keeps its profiles under ~/.mozilla/firefox, and newer releases under the XDG
// configuration folder: each profile named in profiles.ini, and any folder holding a database.
std::vector<std::string> FirefoxProfiles(const std::string& home) {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  const std::string xdg = config != nullptr && *config == '/' ? config : home + "/.config";
  std::vector<std::string> profiles;
  auto add = [&](const fs::path& path) {
    std::error_code ec;
    if (!fs::is_directory(path, ec)) return;
    const std::string found = fs::weakly_canonical(path, ec).string();
    if (!ec && std::find(profiles.begin(), profiles.end(), found) == profiles.end()) profiles.push_back(found);
  };
  for (const fs::path& root : {fs::path(home) / ".mozilla/firefox", fs::path(xdg) / "mozilla/firefox"}) {
    std::ifstream ini(root / "profiles.ini");
    for (std::string line; std::getline(ini, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.starts_with("Path=")) add(line[5] == '/' ? fs::path(line.substr(5)) : root / line.substr(5));
    }
    std::error_code ec;
    for (const auto& item : fs::directory_iterator(root, ec)) {
      if (fs::exists(item.path() / "cert9.db", ec)) add(item.path());
    }
  }
  return profiles;
}

std::vector<Store> Stores(const std::string& home) {
  std::vector<Store> stores = {{"nss", home + "/.pki/nssdb"}};
  for (auto& profile : FirefoxProfiles(home)) stores.push_back({"nss", std::move(profile)});
  return stores;
}

// Chromium makes ~/.pki/nssdb on its first start; a person who trusts first gets it now, in the
// same form (no password).
Status MakeDatabase(const Store& store) {
  std::error_code ec;
  if (fs::exists(fs::path(store.location) / "cert9.db", ec)) return {};
  fs::create_directories(store.location, ec);
  if (ec) return Fail("mkdir " + store.location + ": " + ec.message());
  fs::permissions(store.location, fs::perms::owner_all, ec);
  return Succeeded(Certutil(store, "-N", {"--empty-password"}));
}

// Whether the database holds a certificate under our name. Only a listing that certutil made
// answers that: a database it could not read, or no certutil at all, is a fault, since the
// certificate may well still be trusted there.
Result<bool> HoldsNickname(const Store& store) {
  auto listing = Certutil(store, "-L", {});
  if (!listing) return Fail(listing.error());
  // Each certificate is a line: its nickname, spaces, its trust flags (no spaces in them).
  std::istringstream lines(*listing);
  for (std::string line; std::getline(lines, line);) {
    const auto flagsEnd = line.find_last_not_of(' ');
    if (flagsEnd == std::string::npos) continue;
    const auto beforeFlags = line.find_last_of(' ', flagsEnd);
    if (beforeFlags == std::string::npos) continue;
    const auto nameEnd = line.find_last_not_of(' ', beforeFlags);
    if (nameEnd != std::string::npos && std::string_view(line).substr(0, nameEnd + 1) == kTrustNickname) return true;
  }
  return false;
}

// Every certificate under our name: an earlier one of ours, however it got there.
Status RemoveNickname(const Store& store) {
  // A bound, in case a database answers the listing but refuses the removal.
  for (int round = 0; round < 16; ++round) {
    const auto holds = HoldsNickname(store);
    if (!holds) return Fail(holds.error());
    if (!*holds) return {};
    if (auto removed = Certutil(store, "-D", {"-n", kTrustNickname}); !removed) return Fail(removed.error());
  }
  return Fail("certutil -D: " + store.location + " still holds \"" + kTrustNickname + "\"");
}

// "CP": trusted as its own anchor and as a trusted peer. Firefox accepts an end-entity
// certificate only as an anchor, Chromium as either; neither lets it issue others, since it is
// no CA and may not sign certificates.
Status Add(const Store& store, const std::string& certificatePath) {
  if (auto made = MakeDatabase(store); !made) return made;
  if (auto removed = RemoveNickname(store); !removed) return removed;
  return Succeeded(Certutil(store, "-A", {"-n", kTrustNickname, "-t", "CP,,", "-i", certificatePath}));
}

Status Remove(const Entry& entry) {
  std::error_code ec;
  if (!fs::exists(fs::path(entry.store.location) / "cert9.db", ec)) return {};  // the profile is gone
  return RemoveNickname(entry.store);
}

std::string Describe(const Store& store) {
  return "the NSS database " + store.location;
}

#endif

std::string Joined(const std::vector<std::string>& faults) {
  std::string text;
  for (const auto& f : faults) text += (text.empty() ? "" : "; ") + f;
  return text;
}

}  // namespace

Result<TrustReport> TrustLocalCertificate(const std::string& directory, const LocalCertificate& certificate) {
  auto home = Home();
  if (!home) return Fail(home.error());
  auto sha1 = Sha1Of(certificate.certificatePath);
  if (!sha1) return Fail(sha1.error());

  std::vector<Entry> record = ReadRecord(directory);
  TrustReport report;
  std::vector<std::string> faults;
  for (const Store& store : Stores(*home)) {
    auto known = std::find_if(record.begin(), record.end(), [&](const Entry& e) { return e.store == store; });
#if defined(__APPLE__)
    // Already there: asking the person again would only annoy them.
    if (known != record.end() && known->sha1 == *sha1) {
      report.push_back("already trusted in " + Describe(store));
      continue;
    }
#endif
    if (auto added = Add(store, certificate.certificatePath); !added) {
      faults.push_back(added.error().message);
      continue;
    }
    if (known != record.end()) {
      known->sha1 = *sha1;
    } else {
      record.push_back({store, *sha1});
    }
    report.push_back("trusted in " + Describe(store));
  }
  if (auto written = WriteRecord(directory, record); !written) faults.push_back(written.error().message);
  if (!faults.empty()) return Fail(Joined(faults));
  return report;
}

Result<TrustReport> UntrustLocalCertificate(const std::string& directory) {
  std::vector<Entry> kept;
  TrustReport report;
  std::vector<std::string> faults;
  for (const Entry& entry : ReadRecord(directory)) {
    if (auto removed = Remove(entry); !removed) {
      faults.push_back(removed.error().message);
      kept.push_back(entry);
      continue;
    }
    report.push_back("no longer trusted in " + Describe(entry.store));
  }
  if (auto written = WriteRecord(directory, kept); !written) faults.push_back(written.error().message);
  if (!faults.empty()) return Fail(Joined(faults));
  return report;
}

Status RenewTrust(const std::string& directory, const LocalCertificate& certificate) {
  std::vector<Entry> record = ReadRecord(directory);
  if (record.empty()) return {};
  auto sha1 = Sha1Of(certificate.certificatePath);
  if (!sha1) return Fail(sha1.error());
  std::vector<std::string> faults;
  for (Entry& entry : record) {
    if (entry.sha1 == *sha1) continue;
    if (auto removed = Remove(entry); !removed) faults.push_back(removed.error().message);
    if (auto added = Add(entry.store, certificate.certificatePath); !added) {
      faults.push_back(added.error().message);
      continue;
    }
    entry.sha1 = *sha1;
  }
  if (auto written = WriteRecord(directory, record); !written) faults.push_back(written.error().message);
  if (!faults.empty()) return Fail(Joined(faults));
  return {};
}

}  // namespace orvel::ws
