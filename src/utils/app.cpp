#include "utils/app.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <unistd.h>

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
  if (!fd) return Fail("файл бичих алдаа: open " + path + ": " + std::strerror(errno));
  if (auto written = WriteAll(fd.get(), bytes.data(), bytes.size()); !written) {
    ::unlink(path.c_str());
    return Fail("файл бичих алдаа: " + written.error().message);
  }
  return path;
}

}  // namespace orvel
