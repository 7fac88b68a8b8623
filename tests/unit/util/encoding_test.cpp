/*
 * Checks Base64 and hex conversion in both directions against fixed pairs, and the exact error
 * texts for input that cannot be decoded.
 */
#include "util/encoding.h"

#include <gtest/gtest.h>

namespace syncagent::util {
namespace {

TEST(EncodingTest, Base64) {
  struct Case {
    std::string bytes, text;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"\xfb\xff", "+/8="},
               {std::string(3, '\0'), "AAAA"},
               {"\xff\xff\xff", "////"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.bytes), c.text);
    auto back = Base64Decode(c.text);
    ASSERT_TRUE(back.ok()) << c.text << ": " << back.error().String();
    EXPECT_EQ(*back, c.bytes) << c.text;
  }
  // Covers missing padding, padding before data, a foreign character, too much padding, a second
  // group after the padded one, and a space.
  for (const char* bad : {"+/8", "+/=8", "a$==", "a===", "====", "Zg==Zg==", "Zm 9"})
    EXPECT_FALSE(Base64Decode(bad).ok()) << bad;
  // The position counts from 0: the first refused byte, '$', is at 1.
  EXPECT_EQ(Base64Decode("a$==").error().String(), "illegal base64 data at input byte 1");
}

TEST(EncodingTest, Hex) {
  // The length is given because the literal starts with a zero byte, where a plain C string would
  // end.
  EXPECT_EQ(HexEncode(std::string_view("\x00\x7f\xab", 3)), "007fab");
  EXPECT_EQ(HexEncode("\xab\xcd", true), "ABCD");
  EXPECT_EQ(*HexDecode("007fAB"), std::string("\x00\x7f\xab", 3));
  EXPECT_EQ(HexDecode("abc").error().String(), "encoding/hex: odd length hex string");
  EXPECT_EQ(HexDecode("zz").error().String(), "encoding/hex: invalid byte");
}

}  // namespace
}  // namespace syncagent::util
