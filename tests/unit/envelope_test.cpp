#include <gtest/gtest.h>

#include "utils/app.h"

namespace orvel {
namespace {

TEST(AppResponse, CarriesResultOrErrorNeverBoth) {
  EXPECT_EQ(BuildAppResponse(Result<std::string>("Амжилттай солилоо.")),
            R"({"status":"success","error":"","result":"Амжилттай солилоо."})");
  EXPECT_EQ(BuildAppResponse(Result<std::string>(Fail("PDF файл сонгоно уу."))),
            R"({"status":"error","error":"PDF файл сонгоно уу.","result":null})");
  // A deleted certificate: success without a value.
  EXPECT_EQ(BuildAppResponse(Status()), R"({"status":"success","error":"","result":null})");
  // A cancelled dialog: an error with an empty message.
  EXPECT_EQ(BuildAppResponse(Result<std::string>(Fail(""))), R"({"status":"error","error":"","result":null})");
  EXPECT_EQ(BuildAppResponse(Result<std::vector<std::string>>(std::vector<std::string>{"0a", "<b>"})),
            R"({"status":"success","error":"","result":["0a","\u003cb\u003e"]})");
}

TEST(AppResponse, DropsTheValueOfAFailedCall) {
  const Error failure{"sign failed: x"};
  EXPECT_EQ(BuildAppResponse([](JsonWriter& w) { w.String("partial"); }, &failure),
            R"({"status":"error","error":"sign failed: x","result":null})");
}

}  // namespace
}  // namespace orvel
