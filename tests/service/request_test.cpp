#include "server/ws/request.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <tuple>

#include "server/ws/request_types.h"

namespace orvel::ws {
namespace {

TEST(DecodeRequest, RefusesWhatIsNotOneObject) {
  for (const char* message : {"abc", "[1,2]", "\"text\"", "{\"type\":7}", "{\"cert\":[]}", "{\"pdf\":{}}",
                              "{\"type\":\"x\"} trailing", "{\"type\":\"x\"}{}", "", "{\"page\":1e999}",
                              "{\"x\":2e308}", "{\"x\":-2221e308}", "{\"data\":\"\\udc00\"}"}) {
    const auto r = DecodeRequest(message);
    ASSERT_FALSE(r) << message;
    EXPECT_EQ(r.error().message, "json decode failure");
  }
  EXPECT_TRUE(DecodeRequest("null"));  // an object without members
  EXPECT_TRUE(DecodeRequest(" {\"type\":null} "));
}

TEST(DecodeRequest, FillsFieldsAndDefaultsWronglyTypedOnes) {
  const struct {
    const char* message;
    Request expected;
  } cases[] = {
      {R"({"type":"e457cb50ed64bde0","data":"abc","cert":"Q0VSVA=="})", {"e457cb50ed64bde0", "abc", "Q0VSVA=="}},
      {R"({})", {"", "null"}},
      {R"({"data":null})", {"", "null"}},
      {R"({"data":12})", {"", "12"}},
      {R"({"data":12345678901234567890})", {"", "12345678901234567000"}},
      {R"({"data":1e21})", {"", "1e+21"}},
      {R"({"data":{"b":1,"a":"<","c":[true,0.5]}})", {"", R"({"a":"\u003c","b":1,"c":[true,0.5]})"}},
      {R"({"data":"<&>"})", {"", "<&>"}},  // a string is taken as it is
      {R"({"page":2.9,"x":1.5,"y":-2,"width":100,"height":50.25})",
       {"", "null", "", "", false, "", 2, 1.5, -2, 100, 50.25}},
      {R"({"page":"2","x":"10","y":true,"width":null})", {"", "null"}},
      {R"({"page":-1})", {"", "null", "", "", false, "", 4294967295u}},
      {R"({"page":4294967298})", {"", "null", "", "", false, "", 2}},
      {R"({"page":-2.7})", {"", "null", "", "", false, "", 4294967294u}},
      // Numbers read exactly, however long or small (RapidJSON's own conversion crashed on these).
      {R"({"x":1.2345678901234567e-340,"y":0e308,"width":0.000000000000000000000000000000001})",
       {"", "null", "", "", false, "", 0, 0, 0, 1e-33}},
      {R"({"data":[1e-400,123456789012345678901234567890,0.1]})", {"", "[0,1.2345678901234568e+29,0.1]"}},
      {R"({"coverImage":"true","image":5})", {"", "null"}},
      {R"({"coverImage":true,"image":"aW1n","pdf":"JVBERg=="})", {"", "null", "", "JVBERg==", true, "aW1n"}},
      {R"({"unknown":1,"type":"x"})", {"x", "null"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const auto r = DecodeRequest(c.message);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->SignType, c.expected.SignType);
    EXPECT_EQ(r->Data, c.expected.Data);
    EXPECT_EQ(r->Cert, c.expected.Cert);
    EXPECT_EQ(r->Pdf, c.expected.Pdf);
    EXPECT_EQ(r->CoverImage, c.expected.CoverImage);
    EXPECT_EQ(r->Image, c.expected.Image);
    EXPECT_EQ(r->Page, c.expected.Page);
    EXPECT_EQ(r->X, c.expected.X);
    EXPECT_EQ(r->Y, c.expected.Y);
    EXPECT_EQ(r->Width, c.expected.Width);
    EXPECT_EQ(r->Height, c.expected.Height);
  }
}

// Each input the fuzzers saved, with what it must decode to now: not only that nothing crashes.
TEST(DecodeRequest, SavedFuzzInputsGiveTheirKnownOutcome) {
  const struct {
    const char* file;
    bool decodes;
    std::string data;
    double x, y, width, height;
  } cases[] = {
      // 2e308 is past the double range.
      {"crash-runtime-error-addition-of-unsigned-offset-to-overflowed-to-81c14d7f9f59", false},
      {"crash-runtime-error-index-93-out-of-bounds-for-type-const-uint64-t-5b5725e797cf", false},
      // 5e-987 rounds to zero; a height given as text takes the default.
      {"crash-runtime-error-passing-zero-to-clz-which-is-not-a-valid-argum-b3a99be8418b", true, "-4246712255.5", 0, 0, 0,
       0},
      {"crash-segv-in-utils-json-cpp-302-long-zero-fraction-008a3dcd6d38", false},  // a number, not an object
      {"crash-segv-x-of-seventeen-digits-times-1e-340.json", true, "null", 0, 0, 0, 0},
      {"crash-segv-x-with-400-zeros-before-its-first-digit.json", true, "null", 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::ifstream in(std::string(ORVEL_SOURCE_DIR) + "/tests/fuzz/regressions/request/" + c.file, std::ios::binary);
    ASSERT_TRUE(in);
    const auto r = DecodeRequest(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
    ASSERT_EQ(r.has_value(), c.decodes);
    if (!r) {
      EXPECT_EQ(r.error().message, "json decode failure");
      continue;
    }
    EXPECT_EQ(r->Data, c.data);
    EXPECT_EQ(std::tuple(r->X, r->Y, r->Width, r->Height), std::tuple(c.x, c.y, c.width, c.height));
  }
}

// Runs `work` on a thread with a 512 KB stack, the size of a secondary thread's on macOS.
void OnSmallStack(const std::function<void()>& work) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 512 * 1024);
  pthread_t thread;
  auto run = [](void* w) -> void* {
    (*static_cast<const std::function<void()>*>(w))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attributes, run, const_cast<std::function<void()>*>(&work)), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
}

TEST(DecodeRequest, NestingCostsNoStackWhateverItsDepth) {
  for (const size_t depth : {1u, 64u, 30000u, 1000000u}) {
    SCOPED_TRACE(depth);
    std::string data;
    for (size_t i = 0; i < depth; ++i) data += i % 2 ? "{\"k\":" : "[";
    data += "0";
    for (size_t i = depth; i-- > 0;) data += i % 2 ? "}" : "]";
    const std::string message = R"({"type":"x","data":)" + data + "}";
    OnSmallStack([&] {
      const auto r = DecodeRequest(message);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->Data, data);
      EXPECT_FALSE(DescribeRequest(*r).empty());
    });
  }
}

TEST(DescribeRequest, IsOneLineWithDocumentLengthsOnly) {
  Request r;
  r.SignType = "90b1e65ce10d2df8";
  r.Data = "line one\nline two";
  r.Pdf = std::string(1000, 'J');
  r.Image = "aW1n";
  r.Page = 3;
  r.X = 10.5;
  EXPECT_EQ(DescribeRequest(r),
            R"(request: SignType="90b1e65ce10d2df8" Data="line one\nline two" Cert="" Pdf=(1000 bytes) )"
            R"(CoverImage=false Image=(4 bytes) Page=3 X=10.5 Y=0 Width=0 Height=0)");
}

// The five codes as pages send them, each with what the prompt calls it and how the log line
// shows its data: sign type three's, meant for its recipient alone, by its length only.
TEST(RequestTypes, EachCodeHasItsPromptKindAndItsDataInTheLog) {
  const struct {
    const char* code;
    const char* kind;
    bool dataByLengthOnly;
  } rows[] = {
      {"e457cb50ed64bde0", "text", false},
      {"055a3cb74cc69e86", "template", false},
      {"bb4702f31917793f", "encrypted-template", true},
      {"90b1e65ce10d2df8", "pdf", false},
      {"mP8zopg3cXr1JCm6", "positioned-pdf", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.code);
    const RequestType* type = FindRequestType(row.code);
    ASSERT_NE(type, nullptr);
    EXPECT_EQ(type->kind, row.kind);
    Request request;
    request.SignType = row.code;
    request.Data = "the data";
    const std::string line = DescribeRequest(request);
    EXPECT_EQ(line.find(" Data=(8 bytes) ") != std::string::npos, row.dataByLengthOnly) << line;
    EXPECT_EQ(line.find(" Data=\"the data\" ") != std::string::npos, !row.dataByLengthOnly) << line;
  }
  // Codes are matched exactly.
  for (const char* unknown : {"", "x", "E457CB50ED64BDE0", "e457cb50ed64bde0 ", "mp8zopg3cxr1jcm6"}) {
    EXPECT_EQ(FindRequestType(unknown), nullptr) << unknown;
  }
}

TEST(ResponseError, IsTheErrorReply) {
  EXPECT_EQ(ResponseError("unknown type."), R"({"status":"error","message":"unknown type."})");
  EXPECT_EQ(ResponseError("<x>"), R"({"status":"error","message":"\u003cx\u003e"})");
}

}  // namespace
}  // namespace orvel::ws
