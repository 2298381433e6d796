#pragma once
// Test servers of the tests' own, each a child process on a free port: a CRL server that
// answers as the test says and logs what it was asked (support/crl_server.py), and a small
// RFC 3161 time-stamp authority (support/tsa_server.py). Also certificates the test PKI's
// authorities issue on the spot, for distribution points on such a server.
#include <sys/types.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "utils/bytes.h"

namespace orvel::test {

// A server script run with /usr/bin/python3; it reports "ready PORT" once it listens, and ends
// with the object (SIGTERM).
class ScriptServer {
 public:
  explicit ScriptServer(const std::vector<std::string>& arguments);
  ~ScriptServer();
  ScriptServer(const ScriptServer&) = delete;
  ScriptServer& operator=(const ScriptServer&) = delete;

  unsigned short port() const { return port_; }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  pid_t pid_ = -1;
  unsigned short port_ = 0;
};

class CrlServer : public ScriptServer {
 public:
  // `delaySeconds`: how long every CRL answer waits, as a server far away would.
  explicit CrlServer(double delaySeconds = 0);

  // What `path` answers from now on: a route as support/crl_server.py describes them.
  void SetRoute(const std::string& path, const nlohmann::json& route);
  // The requests for `path` so far, oldest first: {"path", "if_none_match", "if_modified_since", "status"}.
  nlohmann::json Log(const std::string& path);
  // Waits (at most 30 s) until `path` was asked `count` times; false when it never was.
  bool WaitForRequests(const std::string& path, size_t count);
};

class TsaServer : public ScriptServer {
 public:
  // `state`: a folder for its serial number file and work files.
  explicit TsaServer(const std::filesystem::path& state);

  // Whether a client waits on /silent now; and the end of every such wait.
  bool SilentHeld() const;
  void Release() const;

 private:
  std::filesystem::path state_;
};

// A user certificate that the test PKI's authority `issuer` issues now for the public key of
// the test user `keyOwner`, with the serial number `serial`, `crlUrl` as its only CRL
// distribution point (none when empty) and `ocspUrl` as its OCSP responder (none when empty).
Bytes IssueUserCertificate(const std::string& issuer, const std::string& keyOwner, long serial,
                           const std::string& crlUrl, const std::string& ocspUrl = "");

// A DER CRL that the test PKI's authority `issuer` signs now, valid for a week, listing `revoked`.
Bytes IssueCrl(const std::string& issuer, const std::vector<long>& revoked);

}  // namespace orvel::test
