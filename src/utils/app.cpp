#include "utils/app.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string_view>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "utils/fd.h"

namespace orvel {

std::string BuildAppResponse(const std::function<void(JsonWriter&)>& writeResult, const Error* error) {
  JsonWriter w;
  w.BeginObject();
  w.Member("status", error ? "error" : "success");
  w.Member("error", error ? error->message : std::string());
  w.Key("result");
  if (error == nullptr && writeResult) {
    writeResult(w);
  } else {
    w.Null();
  }
  w.EndObject();
  return w.Take();
}

namespace {

// RFC 4122 version 4, lower case: 8-4-4-4-12 hexadecimal digits.
std::string RandomUuid() {
  std::uint8_t b[16];
  if (RAND_bytes(b, sizeof b) != 1) std::abort();  // no secure random source: nothing is safe
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  char text[37];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

}  // namespace

Result<std::string> SaveTmpFile(ByteView bytes) {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return Fail("файл хадгалах алдаа (home dir): $HOME is not defined");
  const std::string path = std::string(home) + "/" + RandomUuid() + ".pdf";
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  // The cause alone: the path would tell a web page the user's name.
  if (!fd) return Fail(std::string("файл бичих алдаа: ") + std::strerror(errno));
  if (auto written = WriteAll(fd.get(), bytes.data(), bytes.size()); !written) {
    ::unlink(path.c_str());
    return Fail("файл бичих алдаа: " + written.error().message);
  }
  return path;
}

namespace {

bool IsRandomUuid(std::string_view text) {
  static constexpr std::string_view kForm = "xxxxxxxx-xxxx-4xxx-vxxx-xxxxxxxxxxxx";
  if (text.size() != kForm.size()) return false;
  for (size_t i = 0; i < kForm.size(); ++i) {
    const char c = text[i];
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    if (kForm[i] == 'x' ? !hex : kForm[i] == 'v' ? std::string_view("89ab").find(c) == std::string_view::npos
                                                 : c != kForm[i]) {
      return false;
    }
  }
  return true;
}

// "<uuid>.pdf" and the files made from it, or the hidden name a replacement file had while it
// was written (".NAME.<12 hex digits>.tmp").
bool IsTmpFileName(std::string_view name) {
  if (name.starts_with('.') && name.ends_with(".tmp") && name.size() > 18) {
    const std::string_view random = name.substr(name.size() - 16, 12);
    if (name[name.size() - 17] != '.' ||
        !std::all_of(random.begin(), random.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
      return false;
    }
    name = name.substr(1, name.size() - 18);
  }
  if (name.size() < 36 || !IsRandomUuid(name.substr(0, 36))) return false;
  const std::string_view rest = name.substr(36);
  return rest == ".pdf" || rest == ".signed.pdf" || rest == ".pdf.stamp.png" || rest == ".pdf.stamped.pdf";
}

}  // namespace

int RemoveStaleTmpFiles() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return 0;
  const auto close = [](DIR* d) { ::closedir(d); };
  std::unique_ptr<DIR, decltype(close)> dir(::opendir(home), close);
  if (!dir) return 0;
  int removed = 0;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (!IsTmpFileName(entry->d_name)) continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != ::getuid()) {
      continue;
    }
    if (::unlinkat(::dirfd(dir.get()), entry->d_name, 0) == 0) ++removed;
  }
  return removed;
}

}  // namespace orvel
