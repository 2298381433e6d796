#include "utils/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace orvel {
namespace {

using Clock = std::chrono::steady_clock;

// Both ends of a pipe, closed on every way out.
class Pipe {
 public:
  Pipe() {
    if (!OpenCloseOnExec(fds_)) fds_[0] = fds_[1] = -1;
  }
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  bool ok() const { return fds_[0] >= 0; }
  int read() const { return fds_[0]; }
  int write() const { return fds_[1]; }
  void CloseRead() { Close(fds_[0]); }
  void CloseWrite() { Close(fds_[1]); }

 private:
  static void Close(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  // macOS has no pipe2: there the flag is set a step later. A program started in that gap
  // by this process would not inherit the ends anyway: Spawn hands on the standard streams only.
  static bool OpenCloseOnExec(int fds[2]) {
#if defined(__APPLE__)
    if (::pipe(fds) != 0) return false;
    if (::fcntl(fds[0], F_SETFD, FD_CLOEXEC) == 0 && ::fcntl(fds[1], F_SETFD, FD_CLOEXEC) == 0) return true;
    ::close(fds[0]);
    ::close(fds[1]);
    return false;
#else
    return ::pipe2(fds, O_CLOEXEC) == 0;
#endif
  }
  int fds_[2];
};

// "120 s", "1.5 s".
std::string SecondsText(std::chrono::milliseconds limit) {
  char text[32];
  if (limit.count() % 1000 == 0) {
    std::snprintf(text, sizeof text, "%lld s", static_cast<long long>(limit.count() / 1000));
  } else {
    std::snprintf(text, sizeof text, "%g s", static_cast<double>(limit.count()) / 1000.0);
  }
  return text;
}

// The program gets descriptors 0 to 2 and nothing else: the service's sockets carry no
// close-on-exec flag, and a viewer that outlived this process while holding the listening
// socket would keep the next start from taking the port. Returns the spawn flags it needs.
short KeepOnlyStandardStreams(posix_spawn_file_actions_t& actions) {
#if defined(__APPLE__)
  for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    // A stream this process was started without cannot be handed on.
    if (::fcntl(fd, F_GETFD) != -1) posix_spawn_file_actions_addinherit_np(&actions, fd);
  }
  return POSIX_SPAWN_CLOEXEC_DEFAULT;
#else
  // After the dup2 actions, which put the pipe on 1 (and 2) first.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  return 0;
#endif
}

// Starts argv with its output (and, when asked, its error output) going into `out`.
Result<pid_t> Spawn(const std::vector<std::string>& argv, const RunOptions& options, const Pipe& out) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out.write(), STDOUT_FILENO);
  if (options.mergeStderr) posix_spawn_file_actions_adddup2(&actions, out.write(), STDERR_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  short flags = KeepOnlyStandardStreams(actions);
  if (options.timeLimit) {
    // A group of its own, so that what the program starts can be ended with it.
    posix_spawnattr_setpgroup(&attributes, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  // The program blocks the signals that end it in all its threads (one thread waits for them);
  // what it runs starts with none blocked.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  flags |= POSIX_SPAWN_SETSIGMASK;
  posix_spawnattr_setflags(&attributes, flags);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return Fail("fork/exec " + argv[0] + ": " + std::strerror(spawned));
  return pid;
}

constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

// Reads `fd` to its end into `output`. False when the deadline passed first.
bool ReadUntilEnd(int fd, Clock::time_point deadline, std::string& output) {
  char buf[4096];
  while (true) {
    if (deadline != kNoDeadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
      if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
    }
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return true;
    }
    output.append(buf, static_cast<size_t>(n));
  }
}

int Reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

bool OnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr || name.find('/') != std::string::npos) return false;
  std::string_view dirs(path);
  while (true) {
    const auto colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    std::string candidate(dir.empty() ? std::string_view(".") : dir);
    candidate += '/';
    candidate += name;
    if (::access(candidate.c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) return false;
    dirs.remove_prefix(colon + 1);
  }
}

ProgramOutcome RunProgram(const std::vector<std::string>& argv, const RunOptions& options) {
  if (argv.empty()) return {"", Fail("no program to run")};
  if (!OnPath(argv[0]) && argv[0].find('/') == std::string::npos) {
    return {"", Fail("exec: \"" + argv[0] + "\": executable file not found in $PATH")};
  }
  Pipe out;
  if (!out.ok()) return {"", Fail(std::string("pipe: ") + std::strerror(errno))};
  const Clock::time_point deadline = options.timeLimit ? Clock::now() + *options.timeLimit : kNoDeadline;
  const Result<pid_t> pid = Spawn(argv, options, out);
  out.CloseWrite();
  if (!pid) return {"", Fail(pid.error())};

  ProgramOutcome outcome;
  if (!ReadUntilEnd(out.read(), deadline, outcome.output)) {
    // The group is killed before the program is reaped, so its id cannot have been reused.
    ::kill(-*pid, SIGKILL);
    Reap(*pid);
    outcome.status = Fail("signal: killed (time limit of " + SecondsText(*options.timeLimit) + " exceeded)");
    return outcome;
  }
  const int status = Reap(*pid);
  if (WIFSIGNALED(status)) {
    outcome.status = Fail(std::string("signal: ") + strsignal(WTERMSIG(status)));
  } else if (const int exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1; exitStatus != 0) {
    outcome.status = Fail("exit status " + std::to_string(exitStatus));
  }
  return outcome;
}

Result<ProgramRun> RunProgram(const std::vector<std::string>& argv) {
  ProgramOutcome outcome = RunProgram(argv, RunOptions{});
  if (!outcome.status) return Fail(outcome.status.error());
  return ProgramRun{0, std::move(outcome.output)};
}

}  // namespace orvel
