// Grouping of a directory's names without regard to letter case, under both rules, and the one
// note every engine reports for a twin it leaves alone.
#include "core/case_twins.h"

#include <gtest/gtest.h>

namespace syncagent::core {
namespace {

using Sides = std::vector<std::vector<std::string>>;

// "name:note?" per pick, with the members per side as indexes ("-" for none).
std::vector<std::string> shown(const std::vector<NamePick>& picks) {
  std::vector<std::string> out;
  for (const NamePick& p : picks) {
    std::string s = p.name + " [";
    // A member is an index into that side's input list: "[1-0]" means the second name of the first
    // side, nothing on the second and the first name of the third. The digits need no separator
    // because the lists here hold fewer than ten names.
    for (int m : p.members) s += m < 0 ? "-" : std::to_string(m);
    s += "]";
    if (!p.note.empty()) {
      // A wrong note fails here on its own, and the pick still prints as a twin so that the list
      // comparison goes on.
      EXPECT_EQ(p.note, kCaseTwinNote) << p.name;
      s += " twin";
    }
    out.push_back(s);
  }
  return out;
}

// In "local twins", a.txt is at local 0 and remote 0, so it pairs as [000], while A.txt stands
// alone at local 1 and is reported. The expected picks are in byte order, with capitals before
// small letters.
TEST(CaseTwinsTest, ExactSpellingPairsTwinsOnlyWhenBothRequiredSidesHoldThem) {
  // Sides: local, journal (the reference), remote; a spelling must be local and remote.
  TwinPolicy policy{TwinRule::kExactSpelling, {0, 2}, 1};
  struct Case {
    const char* name;
    Sides sides;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"no twins: one name under the first side's spelling",
       {{"A.txt"}, {"a.TXT"}, {"a.txt", "b"}},
       {"A.txt [000]", "b [--1]"}},
      {"local twins",
       {{"a.txt", "A.txt"}, {"a.txt"}, {"a.txt"}},
       {"A.txt [1--] twin", "a.txt [000]"}},
      {"remote twins",
       {{"b.txt"}, {"b.txt"}, {"B.txt", "b.txt"}},
       {"B.txt [--0] twin", "b.txt [001]"}},
      {"twins without an exact match: the first in byte order pairs with the other side's name",
       {{"c.txt", "C.txt"}, {}, {"C.TXT"}},
       {"C.txt [1-0]", "c.txt [0--] twin"}},
      {"new local twins: the first in byte order is kept",
       {{"k", "K"}, {}, {}},
       {"K [1--]", "k [0--] twin"}},
      {"new remote twins: the first in byte order is kept",
       {{}, {}, {"m", "M"}},
       {"M [--1]", "m [--0] twin"}},
      {"the journal's spelling is kept before the byte order",
       {{"K", "k"}, {"k"}, {}},
       {"K [0--] twin", "k [10-]"}},
      {"twins on both sides without a common spelling are all reported",
       {{"ab", "AB"}, {}, {"Ab", "aB"}},
       {"AB [1--] twin", "Ab [--0] twin", "aB [--1] twin", "ab [0--] twin"}},
      {"a composed and a decomposed spelling are one name",
       {{"cafe\xcc\x81"}, {"caf\xc3\xa9"}, {"CAF\xc3\x89"}},
       {"cafe\xcc\x81 [000]"}},
      {"twins pair by spelling in either form",
       {{"Cafe\xcc\x81", "caf\xc3\xa9"}, {"caf\xc3\xa9"}, {"cafe\xcc\x81"}},
       {"Cafe\xcc\x81 [0--] twin", "caf\xc3\xa9 [100]"}},
      {"a composed and a decomposed twin on one side",
       {{"caf\xc3\xa9", "cafe\xcc\x81"}, {"caf\xc3\xa9"}, {"caf\xc3\xa9"}},
       {"cafe\xcc\x81 [1--] twin", "caf\xc3\xa9 [000]"}},
  };
  // Whole lists are compared, so an extra pick, a missing one or a changed order fails as well.
  for (const Case& c : cases) EXPECT_EQ(shown(GroupCaseTwins(c.sides, policy)), c.want) << c.name;
}

// No side is required to hold a spelling, so that list is empty and twins are settled by the
// reference at index 2. When the records themselves differ in case, as with d and D, the
// byte-first D (index 1) is the record: the local d pairs with it as [0-1], and the recorded d at
// index 0 gets no pick.
TEST(CaseTwinsTest, KeepOneKeepsTheRecordedSpellingElseTheFirstInByteOrder) {
  // Sides: local, remote, journal (the reference).
  TwinPolicy policy{TwinRule::kKeepOne, {}, 2};
  struct Case {
    const char* name;
    Sides sides;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"the recorded spelling stays",
       {{"a.txt", "A.txt"}, {}, {"A.txt"}},
       {"A.txt [1-0]", "a.txt [0--] twin"}},
      {"without a record the first in byte order stays",
       {{}, {"b.txt", "B.txt"}, {}},
       {"B.txt [-1-]", "b.txt [-0-] twin"}},
      {"renamed only in case: joins its record under the source's spelling",
       {{"Report.txt"}, {}, {"report.txt"}},
       {"Report.txt [0-0]"}},
      {"records differing in case: the first in byte order is the record, the other is dropped",
       {{"d"}, {}, {"d", "D"}},
       {"d [0-1]"}},
  };
  for (const Case& c : cases) EXPECT_EQ(shown(GroupCaseTwins(c.sides, policy)), c.want) << c.name;
}

}  // namespace
}  // namespace syncagent::core
