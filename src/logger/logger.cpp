#include "logger/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "utils/fd.h"
#include "utils/json.h"

namespace orvel::logger {
namespace {

std::mutex g_lock;
int g_fd = -1;

std::string_view BaseName(std::string_view path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string NumberText(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return EcmaNumber(v);
}

std::string Timestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &local);
  return buf;
}

std::string Format(std::string_view format, const std::vector<std::string>& values) {
  std::string out;
  out.reserve(format.size() + 32);
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c == '%' && i + 1 < format.size()) {
      const char verb = format[i + 1];
      if (verb == '%') {
        out += '%';
        ++i;
        continue;
      }
      if (verb == 's' || verb == 'd') {
        out += next < values.size() ? values[next] : std::string("%!") + verb + "(MISSING)";
        ++next;
        ++i;
        continue;
      }
    }
    out += c;
  }
  return out;
}

std::string Record(std::string_view file, unsigned line, std::string_view message) {
  std::string record = Timestamp();
  record += ' ';
  record += BaseName(file);
  record += ':';
  record += std::to_string(line);
  record += ": ";
  record += message;
  if (record.empty() || record.back() != '\n') record += '\n';
  return record;
}

void OpenLogFile() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    const std::string line = Timestamp() + " $HOME is not defined\n";
    (void)WriteAll(STDERR_FILENO, line);
    std::exit(1);
  }
  const std::string path = std::string(home) + "/.orvel-client.log";
  // Private to the user: requests and their failures are logged here. A log left by an older
  // run keeps its mode through O_TRUNC, hence the fchmod.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::fchmod(fd, 0600) != 0) {
    const std::string line = "open " + path + ": " + std::strerror(errno) + "\n";
    (void)WriteAll(STDERR_FILENO, line);
    std::exit(2);
  }
  std::lock_guard lock(g_lock);
  if (g_fd >= 0) ::close(g_fd);
  g_fd = fd;
}

void Write(const std::source_location& where, std::string_view message) {
  const std::string record = Record(where.file_name(), where.line(), message);
  std::lock_guard lock(g_lock);
  if (g_fd >= 0) (void)WriteAll(g_fd, record);  // a failed log write is not worth failing the operation for
}

void Die(const std::source_location& where, std::string_view message) {
  Write(where, message);
  std::fflush(stdout);
  // _Exit: a fatal line can come from any thread while the window runs; running static
  // destructors under other threads' feet (Qt, token modules) would crash instead.
  std::_Exit(1);
}

}  // namespace orvel::logger
