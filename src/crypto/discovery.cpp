#include "crypto/discovery.h"

#include <cstdio>

#include "logger/logger.h"
#include "orvel/config.h"

namespace orvel::crypto {
namespace {

std::mutex g_tokenLock;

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

bool Mentions(const Error& e, std::string_view name) {
  return e.message.find(name) != std::string::npos;
}

// Two Initialize calls in a row: the first one's outcome is ignored, the second decides. The
// first call's handle is dropped without C_Finalize: it drives the same loaded library as the
// second, so finalizing it would pull the token out from under the handle that is returned.
bool InitializeTwice(Pkcs11& candidate) {
  (void)candidate.Initialize();
  return candidate.Initialize().has_value();
}

}  // namespace

const ModuleFiles& BuiltInModuleFiles() {
  static const ModuleFiles files{SplitLines(ORVEL_PKCS11_MODULES_LIST), ORVEL_PKCS11_FALLBACK_MODULE};
  return files;
}

Status hsm::P_Initialize() {
  if (!module_) return Fail("pkcs11: module not loaded");
  if (auto init = module_->Initialize(); !init && !Mentions(init.error(), "CKR_CRYPTOKI_ALREADY_INITIALIZED")) {
    logger::Line("hsm initialize failed: " + init.error().message);
    return init;
  }
  auto slots = module_->GetSlotList();
  if (!slots) {
    logger::Line("hsm get slots failed: " + slots.error().message);
    return Fail(slots.error());
  }
  if (slots->empty()) return Fail("insert your hsm token");
  slot = slots->front();
  return {};
}

void hsm::Close() {
  if (closed_ || !module_) return;
  closed_ = true;
  (void)module_->Finalize();
  (void)module_->Unload();
}

Status Pkcs11::Initialize() {
  auto fresh = std::make_shared<hsm>(Module::Load(Library));
  if (auto init = fresh->P_Initialize(); !init) return init;
  Hsm = std::move(fresh);
  return {};
}

Result<Pkcs11> GetAvailableToken(const ModuleFiles& files) {
  std::vector<Pkcs11> found;
  for (const auto& path : files.probed) {
    Pkcs11 candidate{path, nullptr};
    if (!InitializeTwice(candidate)) continue;
    std::printf("%s %p\n", candidate.Library.c_str(), static_cast<void*>(candidate.Hsm.get()));
    found.push_back(std::move(candidate));
  }
  std::fflush(stdout);
  if (found.empty()) return Fail("Токен төхөөрөмжөө залгана уу.2");
  if (found.size() > 1) return Fail("Нэгээс олон токен төхөөрөмж залгагдсан байна.");

  Pkcs11& token = found.front();
  if (auto info = token.Hsm->P_GetTokenInfo(); !info && Mentions(info.error(), "CKR_GENERAL_ERROR")) {
    Pkcs11 fallback{files.fallback, nullptr};
    if (!InitializeTwice(fallback)) return Fail("Дэмжихгүй төхөөрөмж.");
    return fallback;
  }
  return std::move(token);
}

Result<TokenOperation> TokenOperation::Open(const ModuleFiles& files) {
  std::unique_lock lock(g_tokenLock);
  auto token = GetAvailableToken(files);
  if (!token) return Fail(token.error());
  return TokenOperation(std::move(lock), std::move(*token));
}

TokenOperation::TokenOperation(std::unique_lock<std::mutex> lock, Pkcs11 token)
    : lock_(std::move(lock)), token_(std::move(token)), opened_(token_.Hsm) {}

TokenOperation::~TokenOperation() {
  if (opened_) opened_->Close();
}

}  // namespace orvel::crypto
