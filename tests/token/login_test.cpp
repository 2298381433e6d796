#include "crypto/login.h"

#include <gtest/gtest.h>

#include <regex>

#include "crypto/discovery.h"
#include "support/softhsm.h"

namespace orvel::crypto {
namespace {

class Login : public test::TokenTest {};

const char kLocked[] = "Пин код блок хийгдсэн байна. Та гэрчилгээ олгогч байгууллагаар блокоо гаргуулна уу.";
const char kInvalid[] =
    "Шинэ пин код шаардлага хангахгүй байна. Таны оруулсан пин код өмнө нь ашиглагдаагүй, том жижиг үсэг, цифр "
    "болон тусгай тэмдэгтээс бүрдсэн байх шаардлагатай.";

TEST_F(Login, LogsInAndOutLeavingNoSession) {
  WithToken([](hsm& token) {
    ASSERT_TRUE(P_Login(token, Pin(test::kUserPin)));
    P_Logout(token);
    EXPECT_EQ(token.session(), 1u);
  });
  // The module saw the session opened, logged in, logged out and closed, before the finalize.
  std::vector<std::string> calls;
  for (const auto& line : Journal()) {
    if (line.starts_with("a ") && std::regex_search(line, std::regex("Session|Log|Finalize"))) calls.push_back(line);
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"a C_OpenSession 0x0", "a C_Login 0x0", "a C_Logout 0x0",
                                             "a C_CloseSession 0x0", "a C_Finalize 0x0"}));
}

// The change is asked for by the logged-in user, as a module that does not check the old PIN
// itself would otherwise change it for anyone (and lose the user's keys with it).
TEST_F(Login, PinChangeLogsInFirstAndClosesItsSession) {
  WithToken([](hsm& token) { ASSERT_TRUE(P_ChangePin(token, Pin(test::kUserPin), Pin("13579"))); });
  std::vector<std::string> calls;
  for (const auto& line : Journal()) {
    if (std::regex_search(line, std::regex("Session|Log|SetPIN"))) calls.push_back(line);
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"a C_OpenSession 0x0", "a C_Login 0x0", "a C_SetPIN 0x0",
                                             "a C_Logout 0x0", "a C_CloseSession 0x0"}));
}

TEST_F(Login, PinCodesBecomeTheUsersMessages) {
  const struct {
    const char* injected;  // at C_Login and C_SetPIN alike
    std::string message;
  } cases[] = {
      {"0xA0", "Пин код буруу байна."},
      {"0xA2", "Пин кодын урт шаардлага хангахгүй байна."},
      {"0xA1", kInvalid},  // the table serves login too
      {"0x1C3", "Пин код шаардлага хангахгүй байна."},
      {"0xA4", kLocked},
      {"0xA3", "Пин кодын хугацаа дууссан байна. Пин кодоо солиод дахин оролдоно уу."},
      {"0x101", "pkcs11: 0x101: CKR_USER_NOT_LOGGED_IN"},  // outside the table: the module's text
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.injected);
    SetScenario(std::string("a token\na C_Login=") + c.injected + "\na C_SetPIN=" + c.injected + "\n");
    WithToken([&](hsm& token) {
      auto login = P_Login(token, Pin(test::kUserPin));
      ASSERT_FALSE(login);
      EXPECT_EQ(login.error().message, c.message);
      auto change = P_ChangePin(token, Pin(test::kUserPin), Pin("654321"));
      ASSERT_FALSE(change);
      EXPECT_EQ(change.error().message, c.message);
    });
    // A failed login closes the session it opened.
    const auto journal = Journal();
    const auto login = std::find(journal.begin(), journal.end(), std::string("a C_Login ") + c.injected);
    ASSERT_NE(login, journal.end());
    EXPECT_TRUE((login + 1)->starts_with("a C_CloseSession"));
  }
}

TEST_F(Login, WrongPinFromTheRealToken) {
  WithToken([](hsm& token) {
    auto login = P_Login(token, Pin("000000"));
    ASSERT_FALSE(login);
    EXPECT_EQ(login.error().message, "Пин код буруу байна.");
    auto change = P_ChangePin(token, Pin("000000"), Pin("654321"));
    ASSERT_FALSE(change);
    EXPECT_EQ(change.error().message, "Пин код буруу байна.");
    auto tooShort = P_ChangePin(token, Pin(test::kUserPin), Pin("12"));
    ASSERT_FALSE(tooShort);
    EXPECT_EQ(tooShort.error().message, "Пин кодын урт шаардлага хангахгүй байна.");
  });
}

TEST_F(Login, ChangedPinIsTheOneThatLogsIn) {
  WithToken([](hsm& token) { ASSERT_TRUE(P_ChangePin(token, Pin(test::kUserPin), Pin("24680"))); });
  WithToken([](hsm& token) {
    EXPECT_FALSE(P_Login(token, Pin(test::kUserPin)));
    ASSERT_TRUE(P_Login(token, Pin("24680")));
    P_Logout(token);
  });
}

TEST_F(Login, SessionOpenFailurePassesThroughUntranslated) {
  SetScenario("a token\na C_OpenSession=0xB1\n");
  WithToken([](hsm& token) {
    EXPECT_EQ(P_Login(token, Pin(test::kUserPin)).error().message, "pkcs11: 0xB1: CKR_SESSION_COUNT");
    EXPECT_EQ(P_ChangePin(token, Pin("1"), Pin("2")).error().message, "pkcs11: 0xB1: CKR_SESSION_COUNT");
  });
}

TEST_F(Login, TokenInfoComesFromTheSlot) {
  WithToken([](hsm& token) {
    auto info = P_GetTokenInfo(token);
    ASSERT_TRUE(info);
    EXPECT_TRUE(std::string_view(reinterpret_cast<const char*>(info->label), 32).starts_with(test::kTokenLabel));
  });
}

TEST(PinErrorDescription, DecidesOnTheModulesCodeNotOnTheText) {
  EXPECT_EQ(GetPinErrorDescription(Pkcs11Error(CKR_PIN_INCORRECT)).message, "Пин код буруу байна.");
  // The same words from anywhere but the module are not the module's answer.
  const Error lookalike{"pkcs11: 0xA0: CKR_PIN_INCORRECT"};
  EXPECT_EQ(GetPinErrorDescription(lookalike).message, lookalike.message);
  // Reworded for the user, the failure still says what the module answered.
  EXPECT_TRUE(GetPinErrorDescription(Pkcs11Error(CKR_PIN_LOCKED)).IsPkcs11(CKR_PIN_LOCKED));
  EXPECT_FALSE(Pkcs11Error(CKR_GENERAL_ERROR).IsPkcs11(CKR_PIN_LOCKED));
}

}  // namespace
}  // namespace orvel::crypto
