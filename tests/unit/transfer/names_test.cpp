/*
 * Checks the names given to files that must not overwrite others: a conflict name with a time
 * stamp, a numbered name, and the operations that move an entry aside or look for a free name. The
 * first two are plain text work on fixed input. The others run against real files in a temporary
 * directory.
 */
#include "transfer/names.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"
#include "transfer/task.h"
#include "util/read_file.h"

namespace syncagent::transfer {
namespace {

TEST(NamesTest, ConflictSuffixGoesBeforeTheLastDotUnlessItIsTheFirstByte) {
  std::tm t{};
  t.tm_year = 2024 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 5;
  t.tm_hour = 7;
  t.tm_min = 8;
  t.tm_sec = 9;
  // A negative value lets mktime work out whether summer time applies, so the expected 07_08_09
  // holds in the local zone of the machine.
  t.tm_isdst = -1;
  auto at = std::chrono::system_clock::from_time_t(std::mktime(&t));
  const std::string s = "(conflict_2024-03-05 07_08_09)";
  struct Case {
    std::string name, want;
  };
  for (const Case& c : std::vector<Case>{{"report.txt", "report" + s + ".txt"},
                                         {"a.b.c", "a.b" + s + ".c"},
                                         {"README", "README" + s},
                                         {".profile", ".profile" + s},
                                         {"x.", "x" + s + "."}}) {
    EXPECT_EQ(conflictNameAt(c.name, at), c.want) << c.name;
  }
  // Number 0 leaves the name as it is, so a search counting up from 0 tries the wanted name first.
  EXPECT_EQ(numberedName("a.txt", 0), "a.txt");
  EXPECT_EQ(numberedName("a.txt", 2), "a (2).txt");
  EXPECT_EQ(numberedName(".rc", 1), ".rc (1)");
}

class LocalNamesTest : public ::testing::Test {
 protected:
  model::Path at(const std::string& name) { return model::NewPath((dir_ / name).string()); }
  void write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }
  // A failed read gives a marker that no test writes, so it shows up as a mismatch.
  std::string read(const model::Path& p) { return util::ReadFile(p.String()).value_or("<none>"); }

  testsupport::TempDir dir_{"transfer-names"};
  std::shared_ptr<fs::LocalFs> fs_ = fs::NewLocalFs();
};

TEST_F(LocalNamesTest, MoveAsideNeverReplacesAnEarlierConflictCopy) {
  write("f.txt", "first");
  auto one = moveAsideLocal(*fs_, at("f.txt"));
  ASSERT_TRUE(one.ok()) << one.error().String();
  write("f.txt", "second");
  // The stamp has whole seconds, so two calls within one second cannot rely on it for distinct
  // names.
  auto two = moveAsideLocal(*fs_, at("f.txt"));
  ASSERT_TRUE(two.ok()) << two.error().String();
  // Both copies kept, under distinct names, whether or not the clock moved on meanwhile.
  EXPECT_NE(*one, *two);
  EXPECT_EQ(read(*one), "first");
  EXPECT_EQ(read(*two), "second");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "f.txt"));
}

TEST_F(LocalNamesTest, MoveAsideTakesTheLinkNotItsTarget) {
  write("target", "keep");
  std::filesystem::create_symlink(dir_ / "target", dir_ / "link");
  auto moved = moveAsideLocal(*fs_, at("link"));
  ASSERT_TRUE(moved.ok());
  // Had the link been followed, a regular file would be found here.
  EXPECT_TRUE(std::filesystem::is_symlink(moved->String()));
  EXPECT_EQ(read(at("target")), "keep");
}

TEST_F(LocalNamesTest, FreeNameSkipsEveryTakenName) {
  write("a.txt", "");
  write("a (1).txt", "");
  std::filesystem::create_directory(dir_ / "a (2).txt");
  auto free = freeLocalName(*fs_, at("a.txt"));
  ASSERT_TRUE(free.ok());
  // The plain name, 1 and 2 are taken, the last by a directory, which counts as much as a file.
  EXPECT_EQ(free->GetFileName().String(), "a (3).txt");
  EXPECT_EQ(freeLocalName(*fs_, at("b.txt"))->GetFileName().String(), "b.txt");
}

}  // namespace
}  // namespace syncagent::transfer
