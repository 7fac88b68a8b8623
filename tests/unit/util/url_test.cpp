/*
 * Pins down the URL helpers with literal inputs: how each escape function treats reserved
 * characters, which escapes are refused, and how URLs and queries are split and written back.
 */
#include "util/url.h"

#include <gtest/gtest.h>

namespace syncagent::util {
namespace {

TEST(UrlTest, Escaping) {
  EXPECT_EQ(QueryEscape("a b+c/d=e~f_g.h-i%"), "a+b%2Bc%2Fd%3De~f_g.h-i%25");
  // A path keeps "+" and "=" and writes a space as %20, while UriEscape also escapes "+" and
  // spares the extra characters passed to it.
  EXPECT_EQ(PathEscape("a b+c/d=é"), "a%20b+c%2Fd=%C3%A9");
  EXPECT_EQ(UriEscape("/b k/a b+é"), "%2Fb%20k%2Fa%20b%2B%C3%A9");
  EXPECT_EQ(UriEscape("/b k/x~", "/"), "/b%20k/x~");
  EXPECT_EQ(*QueryUnescape("a+b%2Bc%2f"), "a b+c/");
  EXPECT_EQ(*PathUnescape("a+b%20c%2F%C3%A9"), "a+b c/é");  // "+" is no space in a path
}

// A "%" not followed by two hex digits is refused, never passed through as text.
TEST(UrlTest, BadEscapesAreRefused) {
  // In "%%41" the first "%" is followed by "%4", so the valid %41 behind it doesn't help.
  for (const char* bad : {"a%2", "a%zz", "%", "a%2g", "%%41"}) {
    auto q = QueryUnescape(bad);
    ASSERT_FALSE(q.ok()) << bad;
    EXPECT_TRUE(q.error().String().starts_with("invalid URL escape \"%")) << q.error().String();
    EXPECT_FALSE(PathUnescape(bad).ok()) << bad;
  }
}

TEST(UrlTest, ParseUrlAndQuery) {
  auto u = ParseUrl("http://127.0.0.1:8080/tarn-v3/v3.php/file/list?a=1&b=%2B#frag");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->Host, "127.0.0.1:8080");
  EXPECT_EQ(u->Path, "/tarn-v3/v3.php/file/list");
  EXPECT_EQ(u->RawQuery, "a=1&b=%2B");
  // The fragment is not written back.
  EXPECT_EQ(u->String(), "http://127.0.0.1:8080/tarn-v3/v3.php/file/list?a=1&b=%2B");
  EXPECT_FALSE(ParseUrl("no-scheme/file").ok());
  EXPECT_FALSE(ParseUrl("http:///path").ok());
  auto q = ParseQuery("b=2&a=%2B&&a=3&flag");
  ASSERT_TRUE(q.ok());
  // Order and repeated keys are kept, the empty piece in "&&" is skipped, and a bare "flag" gets
  // an empty value.
  EXPECT_EQ(*q, (QueryValues{{"b", "2"}, {"a", "+"}, {"a", "3"}, {"flag", ""}}));
  EXPECT_EQ(EncodeSortedQuery(*q), "a=%2B&a=3&b=2&flag=");
  EXPECT_FALSE(ParseQuery("a=1&b=%zz").ok());
}

}  // namespace
}  // namespace syncagent::util
