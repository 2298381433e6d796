// The token handle's life: opening a module, finalizing and unloading it, sessions.
#include "crypto/hsm.h"

#include "logger/logger.h"

namespace orvel::crypto {

Result<std::unique_ptr<hsm>> hsm::Open(const std::string& library) {
  std::unique_ptr<Module> module = Module::Load(library);
  if (!module) return Fail("pkcs11: module not loaded");
  std::unique_ptr<hsm> handle(new hsm(std::move(module)));
  if (auto init = handle->P_Initialize(); !init) {
    Abandon(std::move(handle));
    return Fail(init.error());
  }
  return handle;
}

Status hsm::P_Initialize() {
  // A second handle on a loaded library, or a repeated call on this one, gets the
  // already-initialized answer, so that error must fall through to the slot list.
  if (auto init = module_->Initialize(); !init && !init.error().IsPkcs11(CKR_CRYPTOKI_ALREADY_INITIALIZED)) {
    logger::Line("hsm initialize failed: " + init.error().message);
    return init;
  }
  auto slots = module_->GetSlotList();
  if (!slots) {
    logger::Line("hsm get slots failed: " + slots.error().message);
    return Fail(slots.error());
  }
  if (slots->empty()) return Fail("insert your hsm token");
  slot_ = ChooseSlot(*slots);
  return {};
}

// With slots {0, 1} where only slot 1 holds an initialised token, this returns 1 and keeps its
// information in `info_`. A single slot is returned without reading its token, so `info_` may
// still be empty afterwards.
CK_SLOT_ID hsm::ChooseSlot(const std::vector<CK_SLOT_ID>& slots) {
  if (slots.size() == 1) return slots.front();
  for (const CK_SLOT_ID slot : slots) {
    if (slot == slot_ && info_ && (info_->flags & CKF_TOKEN_INITIALIZED)) return slot;  // read already
    auto info = module_->GetTokenInfo(slot);
    if (info && (info->flags & CKF_TOKEN_INITIALIZED)) {
      info_ = *info;
      return slot;
    }
  }
  // What an earlier call remembered must not be taken for the fallback slot's token, since
  // PinPad() reads it.
  info_.reset();
  return slots.front();
}

void hsm::Close() {
  if (closed_) return;
  closed_ = true;
  // Other threads may still share the wait after this handle goes. Detaching takes its lock, so a
  // Cancel under way finishes its module call first.
  readerWait_->Detach();
  // Their C_CloseSession must reach the module before the module goes.
  login_.reset();
  work_.reset();
  (void)module_->Finalize();
  (void)module_->Unload();
}

void hsm::Abandon(std::unique_ptr<hsm> handle) {
  // The destructor still runs on return, but its Close() then stops at once.
  if (handle) handle->closed_ = true;
}

Result<Session> hsm::OpenSession() {
  auto opened = module_->OpenSession(slot_);
  if (!opened) return Fail(opened.error());
  return Session(*module_, *opened);
}

Result<CK_SESSION_HANDLE> hsm::WorkSession() {
  if (!work_) {
    auto opened = OpenSession();
    if (!opened) return Fail(opened.error());
    work_.emplace(std::move(*opened));
  }
  return work_->handle();
}

void ReaderWait::Cancel() {
  std::lock_guard hold(lock_);
  // Nothing sets this back, so each later Begin on this handle's wait returns false.
  cancelled_ = true;
  if (session_ && module_ != nullptr) (void)module_->CloseSession(*session_);
}

bool ReaderWait::Begin(CK_SESSION_HANDLE session) {
  std::lock_guard hold(lock_);
  if (cancelled_) return false;
  session_ = session;
  return true;
}

bool ReaderWait::End() {
  std::lock_guard hold(lock_);
  // Once cleared, a late Cancel only sets the flag and closes no session.
  session_.reset();
  return cancelled_;
}

void ReaderWait::Detach() {
  std::lock_guard hold(lock_);
  module_ = nullptr;
}

}  // namespace orvel::crypto
