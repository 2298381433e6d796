#include "utils/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <tuple>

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
  JsonDocument value;
  ASSERT_TRUE(value.Parse(text.data(), text.size()));
  JsonWriter w;
  w.Value(value.Root());
  // Of equal keys the last counts.
  EXPECT_EQ(w.Take(), R"({"B":{"x":1,"y":2},"a":"\u003c","b":2,"c":[true,null,12345678901234567000,0,1e-7]})");
}

// The written-back text of `json`, or "refused".
std::string ReadBack(std::string json) {
  JsonDocument document;
  if (!document.Parse(json.data(), json.size())) return "refused";
  return JsonWriter().Value(document.Root()).Take();
}

TEST(JsonReader, RefusesAnythingButOneWellFormedValue) {
  for (const std::string& text : std::vector<std::string>{"", " ", "[", "]", "[1,]", "[,1]", "[1 2]", "{\"a\"}", "{\"a\":}", "{\"a\":1,}",
                                 "{,}", "{1:2}", "{\"a\" 1}", "01", "-01", "1.", ".5", "+1", "1e", "1e+", "-", "--1",
                                 "tru", "nul", "True", "NaN", "Infinity", "\"abc", "\"\\x\"", "\"\\u12\"",
                                 "\"\\u12G4\"", "\"a\tb\"", "\"\x01\"", "{}x", "[] []", "1 2", "\"\xff\"",
                                 "\"\xc0\xaf\"", std::string("[1]\0", 4), std::string("\"a\0b\"", 5), "[1]\x0b"}) {
    EXPECT_EQ(ReadBack(text), "refused") << text;
  }
}

TEST(JsonReader, DecodesStringsInPlace) {
  const struct {
    std::string json, text;
  } cases[] = {
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\u00e9\u20ac"},
      {R"("\ud83d\ude00 and \uD83D\uDE00")", "\U0001F600 and \U0001F600"},
      {R"("\u0000")", std::string(1, '\0')},
      {"\"Амжилттай\"", "Амжилттай"},
      {"\"" + std::string(100, 'A') + "\\n" + std::string(37, 'B') + "\"", std::string(100, 'A') + "\n" + std::string(37, 'B')},
  };
  for (const auto& c : cases) {
    std::string json = c.json;
    JsonDocument document;
    ASSERT_TRUE(document.Parse(json.data(), json.size())) << c.json;
    const std::string_view text = document.Root().Text();
    EXPECT_EQ(text, c.text) << c.json;
    // Decoded where it was read: the text lies within the parsed buffer, no copy of it made.
    EXPECT_TRUE(text.data() > json.data() && text.data() + text.size() < json.data() + json.size()) << c.json;
  }
  // Escaped surrogates that are not a pair would make text that is not UTF-8.
  for (const char* lone : {R"("\udc00")", R"("\ud800")", R"("\ud800\u0041")", R"("\ud800\\")", R"("\ude00\ud83d")"}) {
    EXPECT_EQ(ReadBack(lone), "refused") << lone;
  }
}

// Numbers are read exactly: past the double range refused, below it zero, whatever the written
// exponent says; integers that fit 64 bits keep every digit.
TEST(JsonReader, ReadsNumbersExactly) {
  const std::string zeros400(400, '0');
  const struct {
    std::string text;
    const char* written;  // or "refused"
  } cases[] = {
      {"1e400", "refused"},
      {"-1e400", "refused"},
      {"1797693134862315808" + std::string(290, '0') + "e-0", "refused"},
      {"-1797693134862315808" + std::string(290, '0') + "e-0", "refused"},
      {"1" + zeros400 + "e-5", "refused"},
      {"1.7976931348623159e308", "refused"},  // rounds up past the largest double
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
      {"0." + zeros400 + "1", "0"},
      {"0." + zeros400 + "1e400", "0.1"},
      {"1e-400", "0"},
      {"-1e-400", "0"},
      {"1" + zeros400 + "e-400", "1"},
      {"1.2345678901234567e-340", "0"},
      {"4.9e-324", "5e-324"},
      {"2.4703282292062328e-324", "5e-324"},  // just above half the smallest: rounds up
      {"2e-324", "0"},
      {"123456789012345678901234567890", "1.2345678901234568e+29"},
      {"0.1", "0.1"},
      {"-0", "0"},
      {"1E+2", "100"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadBack(c.text), c.written) << c.text.substr(0, 40);

  const auto number = [](std::string json) {
    JsonDocument document;
    EXPECT_TRUE(document.Parse(json.data(), json.size()));
    const JsonValue v = document.Root();
    return std::tuple(v.Uint64(), v.Int64(), v.Double());
  };
  EXPECT_EQ(number("18446744073709551615"), std::tuple(std::optional<std::uint64_t>(18446744073709551615u),
                                                        std::optional<std::int64_t>(), 18446744073709551615.0));
  EXPECT_EQ(number("-9223372036854775808"),
            std::tuple(std::optional<std::uint64_t>(), std::optional<std::int64_t>(INT64_MIN), -9223372036854775808.0));
  EXPECT_EQ(number("18446744073709551616"), std::tuple(std::optional<std::uint64_t>(), std::optional<std::int64_t>(),
                                                        18446744073709551616.0));
  EXPECT_EQ(number("2.0"), std::tuple(std::optional<std::uint64_t>(), std::optional<std::int64_t>(), 2.0));
  EXPECT_TRUE(std::signbit(std::get<2>(number("-1e-400"))));
}

// Each input the fuzzers saved, with what it must give now: not only that nothing crashes.
TEST(JsonReader, SavedFuzzInputsGiveTheirKnownOutcome) {
  const struct {
    const char* file;
    const char* written;
  } cases[] = {
      {"crash-heap-buffer-overflow-32e5429ea88c", "refused"},  // a character cut short
      // A "\u2028" escape outside any string.
      {"crash-runtime-error-passing-zero-to-clz-which-is-not-a-valid-argum-435739b49e8e", "refused"},
      // Lone low surrogates ("\ude00", "\ude80") escaped in a string.
      {"crash-written-json-reads-back-as-another-value-3699649114b7", "refused"},
      {"crash-written-json-reads-back-as-another-value-a55bae5b6d34", "refused"},
  };
  for (const auto& c : cases) {
    std::ifstream in(std::string(ORVEL_SOURCE_DIR) + "/tests/fuzz/regressions/json/" + c.file, std::ios::binary);
    ASSERT_TRUE(in) << c.file;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(ReadBack(text), c.written) << c.file;
  }
}

}  // namespace
}  // namespace orvel
