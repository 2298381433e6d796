#include "support/tpm_token.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "support/softhsm.h"
#include "support/temp_home.h"
#include "utils/process.h"

namespace orvel::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kEnvironment[] = {"ORVEL_P11_BACKEND", "TPM2_PKCS11_STORE", "TPM2_PKCS11_TCTI"};

}  // namespace

TpmToken::TpmToken(const std::vector<std::string>& users) {
  dir_ = MakeOwnedTempDir("orvel-tpm");
  status_ = StartTpm();
  if (status_) status_ = MakeToken(users);
  if (!status_) return;
  ::setenv("ORVEL_P11_BACKEND", ORVEL_TPM2_PKCS11_MODULE, 1);
  ::setenv("TPM2_PKCS11_STORE", (dir_ / "store").c_str(), 1);
  ::setenv("TPM2_PKCS11_TCTI", ("swtpm:path=" + (dir_ / "tpm.sock").string()).c_str(), 1);
}

TpmToken::~TpmToken() {
  for (const char* name : kEnvironment) ::unsetenv(name);
  if (swtpm_ > 0) {
    ::kill(swtpm_, SIGTERM);
    ::waitpid(swtpm_, nullptr, 0);
  }
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

Bytes TpmToken::KeyId(size_t index) {
  char id[16];
  const int n = std::snprintf(id, sizeof id, "%02zu", index + 1);
  return ToBytes(std::string(id, static_cast<size_t>(n)));
}

// swtpm as a child of this process, on a Unix socket in the folder: no port to choose, none that
// another run could take. It starts itself (TPM2_Startup), as firmware would have, and ends with
// this process however that ends; it holds none of this process's output.
Status TpmToken::StartTpm() {
  fs::create_directories(dir_ / "state");
  std::vector<std::string> args = {"swtpm",
                                   "socket",
                                   "--tpm2",
                                   "--tpmstate",
                                   "dir=" + (dir_ / "state").string(),
                                   "--server",
                                   "type=unixio,path=" + (dir_ / "tpm.sock").string(),
                                   "--ctrl",
                                   "type=unixio,path=" + (dir_ / "tpm.sock.ctrl").string(),
                                   "--flags",
                                   "not-need-init,startup-clear",
                                   "--log",
                                   "file=" + (dir_ / "swtpm.log").string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();
  swtpm_ = ::fork();
  if (swtpm_ < 0) return Fail("cannot fork for swtpm");
  if (swtpm_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    const int null = ::open("/dev/null", O_RDWR);
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) ::dup2(null, fd);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  // Until it listens; a TPM that ends instead failed to start.
  const auto listening = [&] { return fs::exists(dir_ / "tpm.sock") && fs::exists(dir_ / "tpm.sock.ctrl"); };
  for (int i = 0; i < 1000 && !listening(); ++i) {
    int status = 0;
    if (::waitpid(swtpm_, &status, WNOHANG) == swtpm_) {
      swtpm_ = -1;
      return Fail("swtpm did not start (scripts/setup.sh installs it): exit status " +
                  std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!listening()) return Fail("swtpm did not listen on its sockets");
  return {};
}

Status TpmToken::MakeToken(const std::vector<std::string>& users) {
  std::vector<std::string> argv = {std::string(ORVEL_SOURCE_DIR) + "/tests/support/tpm_token.sh",
                                   dir_.string(),
                                   PkiDir().string(),
                                   kTokenLabel,
                                   kUserPin,
                                   kSoPin};
  argv.insert(argv.end(), users.begin(), users.end());
  const ProgramOutcome made = RunProgram(argv, RunOptions{.mergeStderr = true, .timeLimit = std::chrono::minutes(2)});
  if (!made.status) return Fail("the TPM token was not made (" + made.status.error().message + "):\n" + made.output);
  return {};
}

}  // namespace orvel::test
