#pragma once
// A fresh HOME for one test: made on construction, HOME pointed at it, both undone after.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace orvel::test {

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
