#include "crypto/discovery.h"

#include <cstdio>

#include "crypto/login.h"
#include "orvel/config.h"

namespace orvel::crypto {
namespace {

std::mutex g_tokenLock;
// The reader wait of the operation holding the token, for CancelReaderWait.
std::mutex g_currentLock;
std::weak_ptr<ReaderWait> g_current;

std::vector<std::string> SplitLines(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    const auto nl = list.find('\n');
    if (nl != 0) out.emplace_back(list.substr(0, nl));
    if (nl == std::string_view::npos) break;
    list.remove_prefix(nl + 1);
  }
  return out;
}

// Two Initialize calls in a row: the first one's outcome is ignored, the second decides. When
// the first opened the module, the second initialises that same handle again.
bool InitializeTwice(Pkcs11& candidate) {
  (void)candidate.Initialize();
  return candidate.Initialize().has_value();
}

}  // namespace

const ModuleFiles& BuiltInModuleFiles() {
  static const ModuleFiles files{SplitLines(ORVEL_PKCS11_MODULES_LIST), ORVEL_PKCS11_FALLBACK_MODULE};
  return files;
}

Status Pkcs11::Initialize() {
  if (Hsm) return Hsm->P_Initialize();
  auto fresh = hsm::Open(Library);
  if (!fresh) return Fail(fresh.error());
  Hsm = std::move(*fresh);
  return {};
}

Result<Pkcs11> GetAvailableToken(const ModuleFiles& files) {
  std::vector<Pkcs11> found;
  for (const auto& path : files.probed) {
    Pkcs11 candidate(path);
    if (!InitializeTwice(candidate)) continue;
    std::printf("%s %p\n", candidate.Library.c_str(), static_cast<void*>(candidate.Hsm.get()));
    found.push_back(std::move(candidate));
  }
  std::fflush(stdout);
  if (found.empty()) return Fail("Токен төхөөрөмжөө залгана уу.2");
  if (found.size() > 1) return Fail("Нэгээс олон токен төхөөрөмж залгагдсан байна.");

  Pkcs11& token = found.front();
  // Where the module lists several slots, choosing one has read the token's information.
  if (token.Hsm->info()) return std::move(token);
  if (auto info = P_GetTokenInfo(*token.Hsm); !info && info.error().IsPkcs11(CKR_GENERAL_ERROR)) {
    Pkcs11 fallback(files.fallback);
    if (!InitializeTwice(fallback)) return Fail("Дэмжихгүй төхөөрөмж.");
    return fallback;
  }
  return std::move(token);
}

TokenOperation::TokenOperation(std::unique_lock<std::mutex> lock, Pkcs11 token)
    : lock_(std::move(lock)), handle_(std::move(token.Hsm)) {
  std::lock_guard hold(g_currentLock);
  g_current = handle_->readerWait();
}

void CancelReaderWait() {
  std::shared_ptr<ReaderWait> current;
  {
    std::lock_guard hold(g_currentLock);
    current = g_current.lock();
  }
  if (current) current->Cancel();
}

Result<TokenOperation> TokenOperation::Open(const ModuleFiles& files) {
  std::unique_lock lock(g_tokenLock);
  auto token = GetAvailableToken(files);
  if (!token) return Fail(token.error());
  return TokenOperation(std::move(lock), std::move(*token));
}

}  // namespace orvel::crypto
