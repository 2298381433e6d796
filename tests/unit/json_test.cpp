#include "utils/json.h"

#include <gtest/gtest.h>

namespace orvel {
namespace {

std::string Quoted(std::string_view text) {
  std::string out;
  AppendJsonString(out, text);
  return out;
}

TEST(JsonString, EscapesWhatTheSystemPromises) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"line\nbreak\ttab\r", R"("line\nbreak\ttab\r")"},
      {std::string("nul\0ctl\x1f", 8), R"("nul\u0000ctl\u001f")"},
      {"back\\slash", R"("back\\slash")"},
      {"Амжилттай", "\"Амжилттай\""},                       // UTF-8 kept as it is
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},  // line and paragraph separators
      {"a\xff"
       "b",
       "\"a\xef\xbf\xbd"
       "b\""},                                                       // invalid byte
      {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},                  // overlong "/"
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // surrogate
      {"\xe2\x82", "\"\xef\xbf\xbd\xef\xbf\xbd\""},                  // cut short
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},                  // 4-byte form kept
  };
  for (const auto& c : cases) EXPECT_EQ(Quoted(c.in), c.out) << c.in;
}

TEST(EcmaNumber, MatchesNumberToString) {
  const struct {
    double in;
    const char* out;
  } cases[] = {
      {0, "0"},
      {-0.0, "0"},
      {12, "12"},
      {-12.5, "-12.5"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {12345678901234567890.0, "12345678901234567000"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e21, "1.5e+21"},
      {0.000001, "0.000001"},
      {0.0000001, "1e-7"},
      {1.25e-7, "1.25e-7"},
      {123e-20, "1.23e-18"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {9007199254740993.0, "9007199254740992"},
  };
  for (const auto& c : cases) EXPECT_EQ(EcmaNumber(c.in), c.out) << c.out;
}

TEST(JsonWriter, KeepsMemberOrderAndWritesCompactly) {
  JsonWriter w;
  w.BeginObject()
      .Member("z", "last-first")
      .Member("a", Bytes{0xFB, 0xFF})
      .Member("list", std::vector<std::string>{"x", "<y>"})
      .Member("n", 1.5)
      .Key("nothing")
      .Null()
      .Key("empty")
      .BeginArray()
      .EndArray()
      .EndObject();
  EXPECT_EQ(w.Text(),
            R"({"z":"last-first","a":"+/8=","list":["x","\u003cy\u003e"],"n":1.5,"nothing":null,"empty":[]})");
}

TEST(JsonWriter, WritesParsedValuesBackSortedWithDoubles) {
  std::string text = R"({"b":1,"a":"<","c":[true,null,12345678901234567890,-0.0,1e-7],"B":{"y":2,"x":1},"b":2})";
  rapidjson::Document value;
  ASSERT_TRUE(ParseJsonInPlace(value, text.data(), text.size()));
  JsonWriter w;
  w.Value(value);
  // Of equal keys the last counts.
  EXPECT_EQ(w.Take(), R"({"B":{"x":1,"y":2},"a":"\u003c","b":2,"c":[true,null,12345678901234567000,0,1e-7]})");
}

}  // namespace
}  // namespace orvel
