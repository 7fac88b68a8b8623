// Paths that are already clean skip the cleaning; every operation must still answer exactly as
// the cleaning forms do. The forms below are those forms written out plainly (each operation as
// a composition of a full lexical clean), and random texts of the characters that matter are
// run through both.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "model/path.h"

namespace syncagent::model {
namespace {

namespace slow {

std::string clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out += '/';
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      for (; r < n && path[r] != '/'; ++r) out += path[r];
    }
  }
  return out.empty() ? "." : out;
}

std::string newPath(std::string_view text) {
  std::string s = clean(text);
  if (s == ".") s.clear();
  std::replace(s.begin(), s.end(), '\\', '/');
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '/' && i + 1 < s.size() && s[i + 1] == '/') ++i;
    out += s[i];
  }
  return out;
}

std::string_view root(std::string_view t) {
  return t.size() > 3 && t[1] == ':' && t[2] == '/' ? t.substr(0, 3) : std::string_view();
}

std::string stripSlash(const std::string& t) {
  const std::string_view r = root(t);
  if (t == newPath(r)) return t;
  std::string_view s = t;
  while (s.size() > r.size() && s.back() == '/') s.remove_suffix(1);
  return newPath(s);
}

std::string forceEndWithSlash(const std::string& t) {
  std::string s = stripSlash(t);
  return s == newPath(root(t)) ? s : s + "/";
}

bool isParentOf(const std::string& t, const std::string& q) {
  const std::string p = forceEndWithSlash(t), s = stripSlash(q);
  return s.size() >= p.size() && s.compare(0, p.size(), p) == 0;
}

std::string stripParentDir(const std::string& t, const std::string& parent) {
  const std::string p = stripSlash(t), base = stripSlash(parent);
  if (!isParentOf(base, p) && base != p) return "";
  std::string rest = newPath(std::string_view(p).substr(std::min(base.size(), p.size())));
  return rest.starts_with('/') ? rest.substr(1) : rest;
}

std::string newChild(const std::string& t, std::string_view name) {
  std::string joined = t;
  if (!name.empty()) joined += (joined.empty() ? "" : "/") + std::string(name);
  return joined.empty() ? "" : newPath(clean(joined));
}

}  // namespace slow

// Backslashes become slashes after cleaning, so "\\.\\" gives "/./", a parent of "/" that is
// longer than it: the rest is empty, where the cut once ran past the end of the text and threw.
TEST(PathFastTest, AParentLongerThanItsChildLeavesNothing) {
  EXPECT_EQ(NewPath("\\.\\").String(), "/./");
  EXPECT_EQ(NewPath("/").StripParentDir(NewPath("\\.\\")).String(), "");
}

TEST(PathFastTest, CleanTextsAnswerAsTheCleaningFormsDo) {
  const std::string pieces[] = {"a", "b", "é", ".", "..", "/", "/", "\\", "C:", ".x", "a.."};
  std::mt19937 rng(29);
  auto text = [&] {
    std::string s;
    for (int n = static_cast<int>(rng() % 6); n > 0; --n) s += pieces[rng() % std::size(pieces)];
    return s;
  };
  for (int i = 0; i < 20000; ++i) {
    const std::string a = text(), b = text(), name = text();
    ASSERT_EQ(NewPath(a).String(), slow::newPath(a)) << a;
    // Cleaned paths and paths with a trailing slash, as the engines hold them.
    for (const Path& p : {NewPath(a), NewPath(a).ForceEndWithSlash()}) {
      for (const Path& q : {NewPath(b), NewPath(b).ForceEndWithSlash(), p.NewChild("c")}) {
        const std::string& s = p.String();
        const std::string& t = q.String();
        ASSERT_EQ(p.IsParentOf(q), slow::isParentOf(s, t)) << s << " | " << t;
        ASSERT_EQ(q.StripParentDir(p).String(), slow::stripParentDir(t, s)) << t << " | " << s;
      }
      ASSERT_EQ(p.StripSlash().String(), slow::stripSlash(p.String())) << p.String();
      ASSERT_EQ(p.ForceEndWithSlash().String(), slow::forceEndWithSlash(p.String())) << p.String();
      ASSERT_EQ(p.NewChild(name).String(), slow::newChild(p.String(), name))
          << p.String() << " + " << name;
      ASSERT_EQ(p.GetFileName().String(), slow::stripParentDir(p.String(), p.Parent().String()))
          << p.String();
    }
  }
}

}  // namespace
}  // namespace syncagent::model
