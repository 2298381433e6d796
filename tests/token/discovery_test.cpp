#include "crypto/discovery.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "crypto/certificates.h"
#include "logger/logger.h"
#include "support/softhsm.h"
#include "support/temp_home.h"

namespace orvel::crypto {
namespace {

using test::TokenTest;

std::string VendorFile(const std::string& vendor) {
  for (const auto& path : BuiltInModuleFiles().probed) {
    if (path.ends_with("libvendor_" + vendor + ".so")) return path;
  }
  return BuiltInModuleFiles().fallback;
}

class Discovery : public TokenTest {};

TEST_F(Discovery, FindsTheOneTokenOrSaysWhyNot) {
  const struct {
    const char* scenario;
    const char* library;  // vendor whose file is returned, or null
    const char* error;
  } cases[] = {
      {"a token", "a", nullptr},
      {"b token", "b", nullptr},  // only the second vendor's token is inserted
      {"", nullptr, "Токен төхөөрөмжөө залгана уу.2"},
      {"a token\nb token", nullptr, "Нэгээс олон токен төхөөрөмж залгагдсан байна."},
      {"a token\nc token", nullptr, "Нэгээс олон токен төхөөрөмж залгагдсан байна."},
      // The found module cannot give its token information: the older module file takes over.
      {"a token\na C_GetTokenInfo=0x5\nfallback token", "fallback", nullptr},
      {"a token\na C_GetTokenInfo=0x5", nullptr, "Дэмжихгүй төхөөрөмж."},
      {"a token\na C_GetTokenInfo=0x6", "a", nullptr},  // any other failure keeps the module
      {"a token\na C_Initialize=0x6", nullptr, "Токен төхөөрөмжөө залгана уу.2"},
      {"a token\na C_GetSlotList=0x30", nullptr, "Токен төхөөрөмжөө залгана уу.2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    test::ResetSoftHsm();
    SetScenario(std::string(c.scenario) + "\n");
    auto token = GetAvailableToken();
    if (c.error) {
      ASSERT_FALSE(token);
      EXPECT_EQ(token.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(token) << token.error().message;
    EXPECT_EQ(token->Library, VendorFile(c.library));
    ASSERT_TRUE(token->Hsm);
    token->Hsm->Close();
    // Discovery opens no session.
    for (const auto& line : Journal()) EXPECT_FALSE(line.find("C_OpenSession") != std::string::npos) << line;
  }
}

TEST_F(Discovery, LogsInitialisationFailures) {
  test::TempHome home;
  logger::OpenLogFile();
  SetScenario("a token\na C_Initialize=0x6\nb token\nb C_GetSlotList=0x30\n");
  EXPECT_FALSE(GetAvailableToken());
  std::ifstream in(home.path() / ".orvel-client.log");
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(log.find("hsm initialize failed: pkcs11: 0x6: CKR_FUNCTION_FAILED"), std::string::npos) << log;
  EXPECT_NE(log.find("hsm get slots failed: pkcs11: 0x30: CKR_DEVICE_ERROR"), std::string::npos) << log;
}

TEST_F(Discovery, ModuleFilesThatCannotLoadCountAsAbsent) {
  EXPECT_EQ(Module::Load("/nonexistent/libnothing.so"), nullptr);
  EXPECT_EQ(Module::Load("libc.so.6"), nullptr);  // loads, but has no C_GetFunctionList
  const ModuleFiles files{{"/nonexistent/libnothing.so", VendorFile("a")}, ""};
  auto token = GetAvailableToken(files);
  ASSERT_TRUE(token);
  EXPECT_EQ(token->Library, VendorFile("a"));
  token->Hsm->Close();
}

// SoftHSM lists a slot with an empty token after its real one; listed first, as some modules do,
// it must not be taken for the token.
TEST_F(Discovery, TheSlotWithAnInitialisedTokenIsTakenWhereverItIsListed) {
  for (const char* scenario : {"a token\n", "a token\na slots-reversed\n"}) {
    SCOPED_TRACE(scenario);
    SetScenario(scenario);
    auto op = TokenOperation::Open();
    ASSERT_TRUE(op) << op.error().message;
    ASSERT_TRUE(op->handle().info());
    EXPECT_NE(op->handle().info()->flags & CKF_TOKEN_INITIALIZED, 0u);
    auto certificates = P_ReadCertificates(op->handle());
    ASSERT_TRUE(certificates) << certificates.error().message;
    EXPECT_EQ(certificates->size(), test::UserNames().size());
  }
}

TEST_F(Discovery, EveryOperationEndsFinalizedAndUnloaded) {
  {
    auto op = TokenOperation::Open();
    ASSERT_TRUE(op);
    EXPECT_TRUE(test::SoftHsmInitialized());
    EXPECT_FALSE(op->handle().closed());
  }
  EXPECT_FALSE(test::SoftHsmInitialized());
  EXPECT_EQ(Journal().back(), "a C_Finalize 0x0");

  // The next discovery initialises afresh.
  SetScenario("a token\n");
  auto again = TokenOperation::Open();
  ASSERT_TRUE(again);
  std::vector<std::string> inits;
  for (const auto& line : Journal()) {
    if (line.starts_with("a C_Initialize")) inits.push_back(line);
  }
  EXPECT_EQ(inits, (std::vector<std::string>{"a C_Initialize 0x0", "a C_Initialize 0x191"}));
}

TEST_F(Discovery, ClosingAHandleFinalizesAndUnloadsItsModule) {
  auto handle = hsm::Open(VendorFile("a"));
  ASSERT_TRUE(handle);
  (*handle)->Close();
  EXPECT_TRUE((*handle)->closed());
  EXPECT_FALSE((*handle)->module().loaded());
  EXPECT_FALSE(test::SoftHsmInitialized());
}

TEST_F(Discovery, OperationsNeverOverlap) {
  auto first = TokenOperation::Open();
  ASSERT_TRUE(first);
  std::atomic<bool> secondStarted{false};
  std::thread other([&] {
    auto second = TokenOperation::Open();
    secondStarted = true;
    EXPECT_TRUE(second);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(secondStarted);  // held off until the first has finalized
  { auto done = std::move(*first); }
  other.join();
  EXPECT_TRUE(secondStarted);
}

}  // namespace
}  // namespace orvel::crypto
