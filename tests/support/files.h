#pragma once
// Reading what the system wrote, and running the outside tools that check it.
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace orvel::test {

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The log file of the program run with `home` as HOME.
inline std::string ReadLog(const std::filesystem::path& home) {
  return ReadFile(home / ".orvel-client.log");
}

struct CommandOutput {
  int status = -1;   // the exit status, -1 when it did not exit normally
  std::string text;  // standard output and standard error together
};

inline CommandOutput RunCommand(const std::string& command) {
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  CommandOutput out;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, p)) out.text += buf;
  const int status = ::pclose(p);
  out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

}  // namespace orvel::test
