#pragma once
// Temporary folders for tests: a plain one, and a fresh HOME.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace orvel::test {

// A new folder "PREFIX-PID-XXXXXX" under the system's temporary folder, named for the process
// that owns it. A test run that is killed never removes its folders: before making its own,
// each process removes those of its prefix whose owner is gone.
inline std::filesystem::path MakeOwnedTempDir(const std::string& prefix) {
  namespace fs = std::filesystem;
  const fs::path temp = fs::temp_directory_path();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(temp, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix + "-")) continue;
    const std::string rest = name.substr(prefix.size() + 1);
    const auto dash = rest.find('-');
    if (dash == 0 || dash == std::string::npos || rest.find_first_not_of("0123456789") != dash) continue;
    const pid_t owner = static_cast<pid_t>(std::stol(rest.substr(0, dash)));
    if (::kill(owner, 0) != 0 && errno == ESRCH) fs::remove_all(entry.path(), ec);
  }
  std::string pattern = (temp / (prefix + "-" + std::to_string(::getpid()) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

// A folder of its own under the system's temporary folder, removed with what it holds.
class TempDir {
 public:
  TempDir() {
    path_ = MakeOwnedTempDir("orvel-test");
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A fresh HOME for one test: made on construction, HOME pointed at it, both undone after.
class TempHome {
 public:
  TempHome() {
    path_ = MakeOwnedTempDir("orvel-home");
    if (const char* old = std::getenv("HOME")) old_ = old;
    ::setenv("HOME", path_.c_str(), 1);
  }
  ~TempHome() {
    std::error_code ec;
    // The run's secret scan reads every log a test made (scripts/test.sh).
    if (const char* keep = std::getenv("ORVEL_TEST_LOGS"); keep && *keep) {
      std::filesystem::create_directories(keep, ec);
      std::filesystem::copy_file(path_ / ".orvel-client.log",
                                 std::filesystem::path(keep) / (path_.filename().string() + ".log"), ec);
    }
    std::filesystem::remove_all(path_, ec);
    if (old_) {
      ::setenv("HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::optional<std::string> old_;
};

}  // namespace orvel::test
