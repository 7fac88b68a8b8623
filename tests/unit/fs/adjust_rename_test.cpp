/*
 * Checks two small helpers: one rewrites a path by a table of renames, the other wraps a reader so
 * that reads fail once a context is cancelled. The first runs over a table of cases, the second
 * over a reader in memory.
 */
#include "fs/adjust_rename.h"

#include <gtest/gtest.h>

#include "fs/cancelable_reader.h"

namespace syncagent::fs {
namespace {

model::Path P(const char* s) { return model::NewPath(s); }

// With a to b and a/x to c, the path a/x/y becomes c/y through the nearer entry, while a/z falls
// back to b/z. ab/x stays, as only whole components match.
TEST(AdjustRenameTest, NearestRenamedAncestorWins) {
  const std::map<model::Path, model::Path> one = {{P("a"), P("b")}};
  const std::map<model::Path, model::Path> nested = {{P("a"), P("b")}, {P("a/x"), P("c")}};
  struct Case {
    const std::map<model::Path, model::Path>* renames;
    const char* path;
    const char* want;
  };
  const Case cases[] = {
      {&one, "a/x/y", "b/x/y"}, {&one, "a", "b"},          {&one, "ab/x", "ab/x"},
      {&one, "x/a", "x/a"},     {&nested, "a/x/y", "c/y"}, {&nested, "a/x", "c"},
      {&nested, "a/z", "b/z"},  {&nested, "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(adjustRename(*c.renames, P(c.path)).String(), c.want) << c.path;
  }
}

class StringReader final : public Reader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  // Gives 0 once the data is used up.
  util::Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min(n, data_.size() - pos_);
    std::copy_n(data_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

TEST(CancelableReaderTest, StopsOnceTheContextEnds) {
  StringReader inner("abcdef");
  util::Context ctx = util::Context::Background().WithCancel();
  cancelableReader reader(ctx, inner);
  char buf[4];
  EXPECT_EQ(*reader.Read(buf, 4), 4u);
  // Two of the six bytes are still unread, so the error below cannot come from the end of the
  // data.
  ctx.Cancel();
  auto r = reader.Read(buf, 4);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(util::ErrCanceled));
}

}  // namespace
}  // namespace syncagent::fs
