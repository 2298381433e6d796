#pragma once
// Temporary folders for tests: a plain one, and a fresh HOME.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace orvel::test {

// A folder of its own under the system's temporary folder, removed with what it holds.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvel-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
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
    std::string pattern = (std::filesystem::temp_directory_path() / "orvel-home-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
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
