#include "utils/base64.h"

#include <gtest/gtest.h>

namespace orvel {
namespace {

TEST(Base64, EncodesWithPadding) {
  EXPECT_EQ(Base64Encode(""), "");
  EXPECT_EQ(Base64Encode("f"), "Zg==");
  EXPECT_EQ(Base64Encode("fo"), "Zm8=");
  EXPECT_EQ(Base64Encode("foo"), "Zm9v");
  EXPECT_EQ(Base64Encode(Bytes{0xFB, 0xEF, 0xFF}), "++//");
  // Past a short string's inline room, and after text already there.
  EXPECT_EQ(Base64Encode(Bytes(20, 0)), "AAAAAAAAAAAAAAAAAAAAAAAAAAA=");
  std::string text = "\"pdf\":\"";
  AppendBase64(text, Bytes(31, 0xFF));
  EXPECT_EQ(text, "\"pdf\":\"" + std::string(40, '/') + "/w==");
}

TEST(Base64, DecodesAndLocatesTheFirstFault) {
  const struct {
    const char* in;
    const char* bytes;  // what decoded before the fault
    long fault;         // -1: none
  } cases[] = {
      {"", "", -1},
      {"Zm9v", "foo", -1},
      {"Zm8=", "fo", -1},
      {"Zg==", "f", -1},
      {"Zm9v\r\nYmFy", "foobar", -1},  // line breaks are skipped
      {"Zm9vYmFy!", "foobar", 8},      // bad symbol
      {"Zm9", "", 0},                  // group cut short (no padding)
      {"Zm9vZm9", "foo", 4},
      {"Zg=", "", 3},  // half the padding
      {"Zg=x", "", 2},
      {"Z===", "", 1},        // padding too early
      {"Zm8=Zm8=", "fo", 4},  // text after the padding keeps its group
      {"-_", "", 0},          // URL-safe letters are not the standard alphabet
  };
  for (const auto& c : cases) {
    const Base64Decoded d = Base64DecodePartial(c.in);
    EXPECT_EQ(ToString(d.bytes), c.bytes) << c.in;
    // Decoding over the text itself gives the same bytes, or the same fault.
    std::string inPlace = c.in;
    const Status decoded = Base64DecodeInPlace(inPlace);
    if (c.fault < 0) {
      EXPECT_FALSE(d.faultAt.has_value()) << c.in;
      ASSERT_TRUE(decoded) << c.in;
      EXPECT_EQ(inPlace, c.bytes) << c.in;
    } else {
      ASSERT_TRUE(d.faultAt.has_value()) << c.in;
      EXPECT_EQ(*d.faultAt, static_cast<size_t>(c.fault)) << c.in;
      ASSERT_FALSE(decoded) << c.in;
      EXPECT_EQ(decoded.error().message, "illegal base64 data at input byte " + std::to_string(c.fault)) << c.in;
    }
  }
}

TEST(Base64, DecodesADocumentOverItsOwnText) {
  Bytes document(3 * 100'000 + 2);
  for (size_t i = 0; i < document.size(); ++i) document[i] = static_cast<std::uint8_t>(i * 7919 >> 3);
  std::string text = Base64Encode(document);
  text.insert(4 * 1000, "\r\n");  // the slow path after the fast one, still behind the reading
  ASSERT_TRUE(Base64DecodeInPlace(text));
  EXPECT_EQ(AsBytes(text).size(), document.size());
  EXPECT_TRUE(std::equal(document.begin(), document.end(), AsBytes(text).begin()));
}

TEST(Base64, ReportsTheFaultPosition) {
  const auto bad = Base64Decode("QUJD$");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "illegal base64 data at input byte 4");
  EXPECT_EQ(ToString(*Base64Decode("QUJD")), "ABC");
}

}  // namespace
}  // namespace orvel
