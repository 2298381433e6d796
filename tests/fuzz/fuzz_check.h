#pragma once
// What the fuzz targets share: libFuzzer's entry point, the way a broken invariant ends the run
// (which libFuzzer and the replay both report as a crash on that input), and a folder for the
// files a target hands to code that reads files.
#include <fcntl.h>
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "utils/bytes.h"
#include "utils/fd.h"
#include "utils/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace orvel::fuzz {

inline void Require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
  std::abort();
}

// A U+FFFD that stands for a malformed sequence is one byte long; the character itself is three.
inline bool IsValidUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto [cp, length] = DecodeUtf8(text, i);
    if (cp == kReplacementCharacter && length == 1) return false;
    i += length;
  }
  return true;
}

inline std::string_view AsText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A private folder, removed when the process ends.
class Workspace {
 public:
  Workspace() {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvel-fuzz.XXXXXX").string();
    Require(::mkdtemp(pattern.data()) != nullptr, "no temporary directory");
    dir_ = pattern;
  }
  ~Workspace() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;

  std::string File(const std::string& name) const { return (dir_ / name).string(); }

  // `bytes` as the whole of the file `name`; its path.
  std::string Write(const std::string& name, ByteView bytes) const {
    const std::string path = File(name);
    const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    Require(fd && WriteAll(fd.get(), bytes.data(), bytes.size()).has_value(), "the input cannot be written");
    return path;
  }

 private:
  std::filesystem::path dir_;
};

}  // namespace orvel::fuzz
