#include "server/ws/pin_prompt.h"

#include <future>
#include <mutex>
#include <nlohmann/json.hpp>

namespace orvel::ws {
namespace {

std::mutex g_promptLock;

// The text of the window's answer to one prompt.
std::string Prompt(window::WindowContext& window) {
  std::lock_guard one(g_promptLock);
  auto answer = std::make_shared<std::promise<std::string>>();
  auto arrived = answer->get_future();
  window.ListenOnce("runtime-api", [answer](const window::EventValues& values) {
    answer->set_value(values.empty() ? std::string() : values.front());
  });
  window.Emit("pinEventScreen", {""});
  return arrived.get();
}

std::string TextMember(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Result<PinAnswer> AskForPin(window::ContextHolder& window) {
  std::string text = Prompt(window.WaitForContext());
  const auto answer = nlohmann::json::parse(text, nullptr, false);
  OPENSSL_cleanse(text.data(), text.size());
  if (!answer.is_object()) return Fail("json decode failure");
  PinAnswer result{crypto::Pin(TextMember(answer, "pin")), TextMember(answer, "serialNumber")};
  if (result.pin.empty() || result.serialNumber.empty()) return Fail("enter your pin and choose cert");
  return result;
}

}  // namespace orvel::ws
