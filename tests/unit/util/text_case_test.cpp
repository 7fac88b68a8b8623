#include "util/text_case.h"

#include <gtest/gtest.h>

namespace syncagent::util {
namespace {

TEST(TextCaseTest, LowerCasesCoveredBlocksAndKeepsTheRest) {
  EXPECT_EQ(ToLowerUtf8("AbC-Ÿ-İ-Ǆ-Ǉ-Ḁ-ẞ-K"), "abc-ÿ-i-ǆ-ǉ-ḁ-ß-k");
  EXPECT_EQ(ToLowerUtf8("ΣΟΦΙΑ Ϊ ЖЄЉ Ӂ"), "σοφια ϊ жєљ ӂ");
  EXPECT_EQ(ToLowerUtf8("文件\xc3(\xe2\x82"), "文件\xc3(\xe2\x82");  // broken sequences kept
  EXPECT_EQ(ToLowerRune(U'ı'), U'ı');
  EXPECT_EQ(ToLowerRune(U'×'), U'×');  // U+00D7 is no letter
}

TEST(TextCaseTest, AsciiFoldingTouchesOnlyTheAsciiLetters) {
  EXPECT_TRUE(AsciiEqualFold("Content-Length", "content-LENGTH"));
  EXPECT_TRUE(AsciiEqualFold("", ""));
  EXPECT_FALSE(AsciiEqualFold("etag", "etags"));
  EXPECT_FALSE(AsciiEqualFold("@", "`"));  // 0x40 and 0x60 differ by 32 but are no letters
  EXPECT_FALSE(AsciiEqualFold("Ä", "ä"));  // non-ASCII letters are compared as they are
  EXPECT_EQ(AsciiLower("AbZ-Ä[@]"), "abz-Ä[@]");
  EXPECT_EQ(AsciiUpper("com1.txt-ä{`}"), "COM1.TXT-ä{`}");
}

}  // namespace
}  // namespace syncagent::util
