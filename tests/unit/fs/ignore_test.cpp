#include "fs/ignore.h"

#include <gtest/gtest.h>

namespace syncagent::fs {
namespace {

TEST(IgnoreTest, ThirtyFourPatternsAllCompile) {
  EXPECT_EQ(ignoreFileJudeImpl::Patterns().size(), 34u);
  ignoreFileJudeImpl judge;  // asserts that each one compiles
  EXPECT_FALSE(judge.IsIgnored("plain.txt"));
}

TEST(IgnoreTest, NamesAndPaths) {
  struct Case {
    const char* name;
    bool ignored;
  };
  const Case cases[] = {
      // reserved device names, by the part before the first dot, any case
      {"con.txt", true},
      {"Lpt1", true},
      {"nul", true},
      {"COM9.tar.gz", true},
      {"console.txt", false},
      {"COM10", false},
      {"LPT0", false},
      // dot-files and dot-components
      {".hidden", true},
      {".sync-42.db", true},
      {".__lock__", true},
      {"a/.b", true},
      {"a/b.c", false},
      // partial downloads, office and editor files, other tools' files
      {"x.__download__", true},
      {"~$doc.docx", true},
      {"report.crdownload", true},
      {"movie.nfo", true},  // ".nfs*" matches any ".nf"
      {"f.part", true},
      {"~edit.tmp", true},
      {"archive.7z.tmp", true},
      {"a._b", true},
      {"x.kate-swp", true},
      {"System Volume Information", true},
      // patterns that need a literal "]" before the name
      {"Thumbs.db", false},
      {"]Thumbs.db", true},
      {"Icon", false},
      {"].DS_Store", true},
      {"report.docx", false},
      {"中文文件.txt", false},
  };
  const IgnoreFileJudge& judge = DefaultIgnoreFileJudge();
  for (const Case& c : cases) EXPECT_EQ(judge.IsIgnored(c.name), c.ignored) << c.name;
}

}  // namespace
}  // namespace syncagent::fs
