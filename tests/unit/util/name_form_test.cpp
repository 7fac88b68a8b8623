/*
 * Checks how file names are validated, composed and turned into comparison keys. ToNfc joins
 * letters with their combining marks, EqualNfc compares names in that form, and NameKey also folds
 * letter case. Text that is not valid UTF-8 is not composed, only lower-cased for its key.
 */
#include "util/name_form.h"

#include <gtest/gtest.h>

#include "util/text_case.h"

namespace syncagent::util {
namespace {

TEST(NameForm, ValidUtf8) {
  struct Row {
    std::string text;
    bool valid;
  };
  // The overlong rows hold a value in more bytes than it needs: C0 AF carries the bits of 0x2F,
  // which fits in one byte.
  const Row rows[] = {
      {"", true},
      {"plain.txt", true},
      {"caf\xc3\xa9", true},               // é
      {"\xe6\x96\x87\xe4\xbb\xb6", true},  // 文件
      {"\xf0\x9f\x98\x80.png", true},      // U+1F600
      {"caf\xe9", false},                  // Latin-1 é
      {"a\x80z", false},                   // stray continuation byte
      {"\xc3", false},                     // cut short
      {"\xe6\x96", false},                 // cut short
      {"\xc0\xaf", false},                 // overlong "/"
      {"\xe0\x80\xaf", false},             // overlong "/"
      {"\xed\xa0\x80", false},             // a surrogate
      {"\xf4\x90\x80\x80", false},         // above U+10FFFF
      {"\xff", false},
  };
  for (const auto& r : rows) EXPECT_EQ(IsValidUtf8(r.text), r.valid) << r.text;
}

TEST(NameForm, ComposedAndDecomposedSpellingsAreOneName) {
  struct Row {
    std::string nfd, nfc;
  };
  const Row rows[] = {
      {"cafe\xcc\x81.txt", "caf\xc3\xa9.txt"},                   // e + U+0301 / é
      {"E\xcc\x81t\xc3\xa9", "\xc3\x89t\xc3\xa9"},               // É decomposed, é composed
      {"\xe1\x84\x92\xe1\x85\xa1\xe1\x86\xab", "\xed\x95\x9c"},  // Hangul jamo / 한
      {"A\xcc\x8a", "\xc3\x85"},                                 // A + ring / Å
  };
  for (const auto& r : rows) {
    EXPECT_EQ(ToNfc(r.nfd), r.nfc) << r.nfd;
    // Composing a name that is already composed must change nothing.
    EXPECT_EQ(ToNfc(r.nfc), r.nfc) << r.nfc;
    EXPECT_TRUE(EqualNfc(r.nfd, r.nfc)) << r.nfd;
    EXPECT_EQ(NameKey(r.nfd), NameKey(r.nfc)) << r.nfd;
  }
  EXPECT_FALSE(EqualNfc("cafe.txt", "caf\xc3\xa9.txt"));
  // EqualNfc keeps letter case apart; only NameKey folds it.
  EXPECT_FALSE(EqualNfc("a.txt", "A.txt"));
}

TEST(NameForm, KeyFoldsLetterCaseAfterComposing) {
  // E with U+0301 becomes É and then é, the same result as for the É already composed.
  EXPECT_EQ(NameKey("E\xcc\x81T\xc3\x89.TXT"), "\xc3\xa9t\xc3\xa9.txt");
  EXPECT_EQ(NameKey("Report.txt"), NameKey("report.TXT"));
  EXPECT_NE(NameKey("report1.txt"), NameKey("report.txt"));
}

TEST(NameForm, TextThatIsNotUtf8IsLeftAsItIs) {
  // The last text holds a pair that could be composed, e and U+0301, but the single bad byte after
  // it leaves the whole text unchanged.
  for (const std::string text : {"caf\xe9", "a\x80z", "\xff\xfe", "e\xcc\x81\xff"}) {
    EXPECT_EQ(ToNfc(text), text);
    EXPECT_EQ(NameKey(text), ToLowerUtf8(text));
  }
}

}  // namespace
}  // namespace syncagent::util
