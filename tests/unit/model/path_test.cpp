/*
 * Pins the path rules that the rest of the model builds on. NewPath brings text into one
 * slash-separated form, and the parent, child, strip and ordering operations then work on that
 * text by whole components. RemotePath adds ids to such a path, PathTuple moves four related paths
 * down one level together, and PathStack builds a path from a list of typed entries. Many
 * expectations concern the edges: the empty path, the root, a drive and trailing slashes.
 */
#include "model/path.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <random>
#include <unordered_set>

#include "util/format.h"

namespace syncagent::model {
namespace {

struct Case {
  std::string in;
  std::string want;
};

// Cleaning splits at "/" only and runs before the backslashes are replaced, so the result may
// still hold ".." components. NewPath("a\\..\\b") gives "a/../b", and passing that text through
// NewPath again would give "b".
TEST(PathTest, NewPathCleansThenTurnsBackslashesIntoSlashes) {
  const Case cases[] = {
      {"a\\..\\b", "a/../b"},      // ".." between backslashes is no component while cleaning
      {"a/b\\..\\c", "a/b/../c"},  //
      {"a/./b/../c", "a/c"},       //
      {".", ""},                   //
      {"", ""},                    //
      {"./", ""},                  //
      {"a//b", "a/b"},             //
      {"a/b/", "a/b"},             //
      {"../a", "../a"},            // a leading ".." of a relative path stays
      {"a/../../b", "../b"},       //
      {"/../a", "/a"},             // "/.." is "/"
      {"/..", "/"},                //
      {"/", "/"},                  //
      {"C:/x/../y", "C:/y"},       //
      {"C:/", "C:"},               // the drive root loses its slash
      {"C:\\x\\", "C:/x/"},        // the trailing backslash is no separator while cleaning
      {"a\\\\b", "a/b"},           // a doubled backslash ends as one slash
      {"a\\\\\\b", "a//b"},        // "//" is replaced in one pass: three become two
      {"文件夹/./子目录", "文件夹/子目录"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(NewPath(c.in).String(), c.want) << "NewPath(" << c.in << ")";
}

TEST(PathTest, ParentAndFileName) {
  struct P {
    std::string path, parent, name;
  };
  // The parent is what stands before the last slash, so a path directly under the root, such as
  // "/a", has the empty path as parent and not "/".
  const P cases[] = {
      {"C:/x/y", "C:/x", "y"}, {"C:/x", "C:", "x"},
      {"x", "", "x"},          {"a/b/c", "a/b", "c"},
      {"/a", "", "a"},         {"", "", ""},
      {"/a/b", "/a", "b"},     {"文件/名字", "文件", "名字"},
  };
  for (const P& c : cases) {
    EXPECT_EQ(NewPath(c.path).Parent().String(), c.parent) << "Parent(" << c.path << ")";
    EXPECT_EQ(NewPath(c.path).GetFileName().String(), c.name) << "GetFileName(" << c.path << ")";
  }
  // Trailing slashes are passed over before the parent's slash is looked for.
  EXPECT_EQ(NewPath("a/b").ForceEndWithSlash().Parent().String(), "a");
}

TEST(PathTest, IsParentOfGoesByWholeComponents) {
  struct P {
    std::string parent, child;
    bool want;
  };
  // A shared prefix is not enough: "ab" starts with "a", but no slash follows it. A path is not
  // its own parent, except that the empty path counts as parent of everything, itself included.
  const P cases[] = {
      {"a", "a/b", true},   {"a", "a/b/c", true},     {"a", "ab", false},
      {"a", "a", false},    {"a/b", "a", false},      {"", "", true},
      {"", "a/b", true},    {"C:/x", "C:/x/y", true}, {"C:/x", "C:/xy", false},
      {"/a", "/a/b", true}, {"a/b", "a/bc/d", false},
  };
  for (const P& c : cases) {
    EXPECT_EQ(NewPath(c.parent).IsParentOf(NewPath(c.child)), c.want)
        << c.parent << " parent of " << c.child;
  }
  // A trailing slash on either side changes nothing.
  const Path a = NewPath("a"), ab = NewPath("a/b");
  EXPECT_TRUE(a.IsParentOf(ab.ForceEndWithSlash()));
  EXPECT_TRUE(a.ForceEndWithSlash().IsParentOf(ab));
  // Both sides name the same directory once the end slash is disregarded, so neither is the
  // other's parent.
  EXPECT_FALSE(a.IsParentOf(a.ForceEndWithSlash()));
}

TEST(PathTest, StripParentDir) {
  struct P {
    std::string path, parent, want;
  };
  // An empty result has two meanings: the path is not under the parent ("a/b" without "x"), or it
  // is the parent itself ("a/b" without "a/b"). A caller that must tell them apart has to ask
  // separately. An empty parent leaves the path whole.
  const P cases[] = {
      {"a/b/c", "a", "b/c"}, {"a/b", "x", ""},        {"a/b", "a/b", ""},  {"a/b", "", "a/b"},
      {"ab/c", "a", ""},     {"C:/x/y", "C:/x", "y"}, {"/a/b", "/a", "b"},
  };
  for (const P& c : cases) {
    EXPECT_EQ(NewPath(c.path).StripParentDir(NewPath(c.parent)).String(), c.want)
        << c.path << " without " << c.parent;
  }
  EXPECT_EQ(NewPath("a/b/c").StripParentDir(NewPath("a").ForceEndWithSlash()).String(), "b/c");
}

TEST(PathTest, TrailingSlashes) {
  struct P {
    std::string path, forced;
  };
  // The empty path stays empty, since adding a slash would turn it into the root. "C:" gets back
  // the slash that NewPath takes from a drive root.
  const P cases[] = {{"a/b", "a/b/"}, {"", ""}, {"C:/x", "C:/x/"}, {"C:", "C:/"}, {"/a", "/a/"}};
  for (const P& c : cases) {
    const Path forced = NewPath(c.path).ForceEndWithSlash();
    EXPECT_EQ(forced.String(), c.forced) << c.path;
    EXPECT_EQ(forced.ForceEndWithSlash().String(), c.forced) << "exactly one slash: " << c.path;
    EXPECT_EQ(forced.StripSlash().String(), NewPath(c.path).String()) << c.path;
    EXPECT_TRUE(forced.EqualIgnoreEndSlash(NewPath(c.path))) << c.path;
  }
  EXPECT_FALSE(NewPath("a/b").EqualIgnoreEndSlash(NewPath("a/bc")));
}

TEST(PathTest, JoiningAndComponents) {
  struct J {
    std::string base, name, want;
  };
  // The joined text is cleaned again, so a name can climb as well as descend: "a/b" with ".."
  // gives "a", and "a" with ".." gives the empty path. A backslash in the name becomes a
  // separator, which makes "b\\c" two levels.
  const J children[] = {
      {"a", "b", "a/b"}, {"", "b", "b"},     {"a", "", "a"},         {"", "", ""},
      {"a", "..", ""},   {"a/b", "..", "a"}, {"a", "b\\c", "a/b/c"}, {"a", "./b/", "a/b"},
  };
  for (const J& c : children) {
    EXPECT_EQ(NewPath(c.base).NewChild(c.name).String(), c.want) << c.base << " + " << c.name;
  }
  // An empty side adds no slash, and a base that already ends in one, such as "/", does not get a
  // second.
  const J appends[] = {{"", "x/y", "x/y"}, {"a", "", "a"}, {"a", "b/c", "a/b/c"}, {"/", "b", "/b"}};
  for (const J& c : appends) {
    EXPECT_EQ(NewPath(c.base).Append(NewPath(c.name)).String(), c.want)
        << c.base << " ++ " << c.name;
  }
  // The leading and the trailing slash yield no empty components.
  EXPECT_EQ(NewPath("/a//b").ForceEndWithSlash().Components(),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(NewPath("").Components().empty());
}

// The separator sorts before other characters. By plain byte order "-" and "." come before "/",
// which would put "a.b" between "a" and "a/b" and tear the subtree apart.
TEST(PathTest, LessPutsDirectoriesBeforeTheirDescendants) {
  std::vector<Path> paths = {NewPath("a.b"), NewPath("a"), NewPath("a/b")};
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(util::Format("%v", paths), "[a a/b a.b]");

  struct L {
    std::string p, q;
    bool less;
  };
  // Less also answers true for equal paths, as the pair "a", "a" shows. "é" sorts after "z"
  // because its UTF-8 bytes count as unsigned values above ASCII.
  const L cases[] = {
      {"a", "a/b", true},   {"a/b", "a", false}, {"a/b", "a.b", true}, {"a.b", "a/b", false},
      {"a/b", "a-b", true}, {"a", "b", true},    {"b", "a", false},    {"a", "a", true},
      {"", "a", true},      {"a/z", "ab", true}, {"é", "z", false},
  };
  for (const L& c : cases)
    EXPECT_EQ(NewPath(c.p).Less(NewPath(c.q)), c.less) << c.p << " < " << c.q;
  // operator< is the strict form, so equal paths are not less.
  EXPECT_FALSE(NewPath("a") < NewPath("a"));

  // Sorting many paths with duplicates keeps every directory right before its subtree.
  std::vector<Path> tree;
  // The names around "x" are picked for their next character: "-" and "." lie just below "/" in
  // ASCII and "0" just above it. "x" and "x/y/z" are listed twice, so each ends up with six
  // copies.
  for (const char* t : {"x", "x/y", "x/y/z", "x.y", "x-y", "x/y.z", "x/y/z", "x", "w", "x0"}) {
    for (int i = 0; i < 3; ++i) tree.push_back(NewPath(t));
  }
  // The fixed seed gives the same order on each run with the same standard library, so a failure
  // can be repeated.
  std::shuffle(tree.begin(), tree.end(), std::mt19937(7));
  std::sort(tree.begin(), tree.end());
  for (size_t i = 0; i + 1 < tree.size(); ++i) {
    // Neighbours may be copies of one path, which Less accepts and operator< would not.
    ASSERT_TRUE(tree[i].Less(tree[i + 1]))
        << tree[i].String() << " before " << tree[i + 1].String();
  }
  // Every subtree is one run: what lies between a path and its last descendant is the path itself
  // or inside it.
  for (size_t i = 0; i < tree.size(); ++i) {
    // Starting at i covers a path with no descendants: the range is then just the path itself. The
    // search runs to the end of the list because a stray path in the middle must not hide a later
    // descendant.
    size_t last = i;
    for (size_t k = i; k < tree.size(); ++k) {
      if (tree[i].IsParentOf(tree[k])) last = k;
    }
    for (size_t k = i; k <= last; ++k) {
      EXPECT_TRUE(tree[k] == tree[i] || tree[i].IsParentOf(tree[k]))
          << tree[k].String() << " inside the subtree of " << tree[i].String();
    }
  }
}

TEST(PathTest, EqualIgnoreCaseLowerCasesUnicodeLetters) {
  struct E {
    std::string a, b;
    bool want;
  };
  // Lower-casing has to decode UTF-8, since these letters take several bytes each. Bytes that do
  // not decode must keep their values: if both became one replacement character, "a\xff" and
  // "a\xfe" would wrongly be equal.
  const E cases[] = {
      {"Docs/README.md", "docs/readme.MD", true},
      {"ÄÖÜ/Çà", "äöü/çÀ", true},
      {"ŁÓDŹ", "łódź", true},
      {"ΑΘΗΝΑ/Ω", "αθηνα/ω", true},
      {"ΆΈΉ", "άέή", true},
      {"ПРИВЕТ/Ёж", "привет/ёж", true},
      {"ԱՐԵՎ", "արեվ", true},
      {"ＡＢＣ", "ａｂｃ", true},
      {"文件/Ab", "文件/aB", true},
      {"a", "b", false},
      {"straße", "STRASSE", false},  // lower-casing, not case folding
      {"a\xff", "a\xfe", false},     // invalid UTF-8 bytes compare as bytes
      {"abc", "ab", false},
  };
  for (const E& c : cases) EXPECT_EQ(NewPath(c.a).EqualIgnoreCase(NewPath(c.b)), c.want) << c.a;
  EXPECT_FALSE(NewPath("A").Equal(NewPath("a")));
}

TEST(PathTest, RootAndEmpty) {
  EXPECT_TRUE(NewPath("/").IsRoot());
  EXPECT_FALSE(NewPath("").IsRoot());
  EXPECT_TRUE(NewPath("").IsEmpty());
  EXPECT_TRUE(Path().IsEmpty());
  // The first two paths clean to the same text, so they hash and compare alike and the set keeps
  // two.
  EXPECT_EQ(std::unordered_set<Path>({NewPath("a/b"), NewPath("a//b/"), NewPath("a")}).size(), 2u);
  // Length counts bytes, not characters: two characters of three bytes each.
  EXPECT_EQ(NewPath("文件").Length(), 6u);
  EXPECT_EQ(util::Format("%v|%s", NewPath("a/b"), NewPath("c")), "a/b|c");
}

TEST(PathTest, IsSafeNameRefusesNamesThatLeaveTheDirectory) {
  using namespace std::string_literals;
  struct N {
    std::string name;
    bool safe;
  };
  // A name must be exactly one component. Dots are refused only when they are the whole name, so
  // "..a" passes. The s suffix keeps the NUL inside the string; a plain literal would end there
  // and test just "a".
  const N cases[] = {
      {"a.txt", true}, {"..a", true},   {"文件", true},   {"a b", true},
      {"", false},     {".", false},    {"..", false},    {"a/b", false},
      {"a\\b", false}, {"../x", false}, {"a\0b"s, false}, {"/", false},
  };
  for (const N& c : cases) EXPECT_EQ(IsSafeName(c.name), c.safe) << c.name;
}

TEST(RemotePathTest, TextAndJsonForms) {
  // The arguments are path, file id and version id. The printed form leaves the version out, and
  // the JSON form is the bare path.
  const RemotePath rp(NewPath("/Team/docs"), 42, 3);
  EXPECT_EQ(rp.String(), "RemotePath(id:42,path:/Team/docs)");
  EXPECT_EQ(util::Format("%v", rp), "RemotePath(id:42,path:/Team/docs)");
  EXPECT_EQ(nlohmann::json(rp).dump(), "\"/Team/docs\"");
  EXPECT_EQ(nlohmann::json(rp.AsPath()).dump(), "\"/Team/docs\"");
  // Path operations answer on the path text.
  EXPECT_EQ(rp.GetFileName().String(), "docs");
  EXPECT_TRUE(NewPath("/Team").IsParentOf(rp));

  // Reading cleans the text as NewPath does. The JSON carries no id, so FileID is 0 afterwards.
  const auto back = nlohmann::json::parse(R"("a/./b")").get<RemotePath>();
  EXPECT_EQ(back.AsPath().String(), "a/b");
  EXPECT_EQ(back.FileID, 0);
  EXPECT_NE(rp, RemotePath(NewPath("/Team/docs"), 43, 3));
  EXPECT_EQ(rp, RemotePath(NewPath("/Team/docs"), 42, 3));
}

TEST(PathTupleTest, NewChildJoinsEachSideOrFallsBack) {
  PathTuple t;
  t.OriginPath = NewPath("o");
  t.LocalPath = NewPath("l");
  t.RemotePath = RemotePath(NewPath("r"), 7, 8);
  t.TargetPath = NewPath("t");

  // The names go to LocalPath, OriginPath and RemotePath in that order, while TargetPath takes the
  // default name.
  const PathTuple c = t.NewChild("ln", "dn", "rn", "def");
  EXPECT_EQ(c.OriginPath.String(), "o/dn");
  EXPECT_EQ(c.LocalPath.String(), "l/ln");
  EXPECT_EQ(c.RemotePath.AsPath().String(), "r/rn");
  // The parent's ids 7 and 8 belong to another file, so the child gets -1 for both.
  EXPECT_EQ(c.RemotePath.FileID, -1);
  EXPECT_EQ(c.RemotePath.VersionID, -1);
  EXPECT_EQ(c.TargetPath.String(), "t/def");

  // Empty names take the default name; an empty side starts from OriginPath.
  PathTuple partial = t;
  partial.LocalPath = Path();
  const PathTuple d = partial.NewChild("", "", "rn", "def");
  EXPECT_EQ(d.OriginPath.String(), "o/def");
  // The base is the parent's OriginPath "o"; starting from the child's, already "o/def", would
  // give "o/def/def".
  EXPECT_EQ(d.LocalPath.String(), "o/def");
  EXPECT_EQ(d.RemotePath.AsPath().String(), "r/rn");

  const PathTuple fromRoot = PathTuple().NewChild("a", "a", "a", "a");
  EXPECT_EQ(fromRoot.OriginPath.String(), "a");
  EXPECT_EQ(fromRoot.LocalPath.String(), "a");
}

TEST(PathStackTest, ContainersAreLeftOut) {
  struct S {
    PathStack stack;
    std::string want;
  };
  // In these stacks the root entry adds no name, and of several PathFileTypeDepart entries only
  // the last one does: "Dept" and "Outer" vanish, "Team" and "Inner" stay. Directories and groups
  // keep their names. A stack with nothing left to show gives "/" and not the empty path.
  const S cases[] = {
      {{{1, PathFileTypeRoot, "root"},
        {2, PathFileTypeDepart, "Dept"},
        {3, PathFileTypeDepart, "Team"},
        {4, PathFileTypeFile, "docs"}},
       "/Team/docs"},
      {{{1, PathFileTypeRoot, "root"},
        {2, PathFileTypeDirectory, "A"},
        {3, PathFileTypeDepart, "D"},
        {4, PathFileTypeFile, "x"}},
       "/A/D/x"},
      {{{1, PathFileTypeDepart, "Outer"},
        {2, PathFileTypeUserGroup, "G"},
        {3, PathFileTypeDepart, "Inner"}},
       "/G/Inner"},
      {{{1, PathFileTypeRoot, "root"}}, "/"},
      {{}, "/"},
  };
  for (const S& c : cases) EXPECT_EQ(c.stack.Path().String(), c.want);
  EXPECT_TRUE(PathStack().IsEmpty());
}

TEST(PathStackTest, JsonRoundTrip) {
  const PathStack s = {{1, PathFileTypeRoot, "root"}, {5, PathFileTypeFile, "f"}};
  const nlohmann::json j = s;
  // The type is written as its number, so renumbering the enumerators would change how stored JSON
  // is read. The keys come out in alphabetical order, which is how nlohmann::json keeps objects by
  // default.
  EXPECT_EQ(j.dump(), R"([{"FileType":29,"Id":1,"Name":"root"},{"FileType":0,"Id":5,"Name":"f"}])");
  EXPECT_EQ(j.get<PathStack>(), s);
  // A single object in place of the array throws instead of being read as an empty stack or a
  // stack of one.
  EXPECT_THROW(nlohmann::json::parse(R"({"Id":1})").get<PathStack>(), nlohmann::json::exception);
}

}  // namespace
}  // namespace syncagent::model
