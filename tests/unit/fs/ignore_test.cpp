#include "fs/ignore.h"

#include <gtest/gtest.h>

namespace syncagent::fs {
namespace {

// One name for each kind of file the rules leave out, each caught by its own rule (no leading
// dot where another rule would catch it first), next to a near miss that merely contains the
// rule's text and stays.
TEST(IgnoreTest, EachRuleIgnoresItsKindOfName) {
  struct Case {
    const char* ignored;
    const char* kept;
  };
  const Case cases[] = {
      {"movie.mkv.__download__", "movie.__download__.mkv"},  // partial download beside its file
      {".git", "a.git"},                                     // dot-file
      {"~$report.docx", "report~$.docx"},                    // office owner file
      {".~lock.report.odt#", "x.~lock.doc#"},                // office lock file
      {"~wrl0001.tmp", "wrl0001~.tmp"},                      // office temporary file
      {"].~draft", "a].~draft"},                             // "]" literal at the head
      {"archive.7z.tmp", "archive.7z.tmp.txt"},              // 7-Zip temporary archive
      {"x__rar_1", "x_rar_1"},                               // WinRAR temporary file
      {"]Icon\r", "Icon\r"},                                 // "]" literal at the head
      {"].DS_Store", "].DS_Store.txt"},                      // "]" literal, whole name
      {"].ds_store", "x].ds_store"},                         // the same in lower case
      {"._photo.jpg", "a._b"},                               // AppleDouble resource fork
      {"]Thumbs.db", "Thumbs.db"},                           // "]" literal, whole name
      {"System Volume Information", "System Volume Information 2"},  // Windows volume folder
      {"].TemporaryItems", "TemporaryItems"},                        // "]" literal, whole name
      {"].Trashes", "Trashes"},                                      // "]" literal, whole name
      {"].DocumentRevisions-V100", "DocumentRevisions-V100"},        // "]" literal, whole name
      {"].Trash-1000", "Trash-1000"},                                // "]" literal at the head
      {"video.part", "my.party.jpg"},                                // partial download
      {"video.filepart", "video.filepart.mp4"},                      // partial transfer
      {"video.crdownload", "video.crdownload.mp4"},                  // Chromium partial download
      {"notes.txt.kate-swp", "notes.kate-swp.txt"},                  // Kate swap file
      {"book.gnucash.tmp-1", "book.gnucash"},                        // GnuCash temporary file
      {"x.synkron.y", "x.synk"},                                     // Synkron database
      {"x.sync.ffs_db", "x.sync.ffs_db.bak"},                        // FreeFileSync database
      {"x.symform", "x.symform.txt"},                                // Symform file
      {"x.symform-store", "x.symfor-store"},                         // Symform store
      {"x.fuse_hidden0001", "x.fuse"},                               // FUSE file deleted while open
      {"x.unison", "x.unison.txt"},                                  // Unison state
      {"x.nfs0001", "info.nfo"},                                     // NFS silly-renamed file
  };
  const IgnoreFileJudge& judge = DefaultIgnoreFileJudge();
  for (const Case& c : cases) {
    EXPECT_TRUE(judge.IsIgnored(c.ignored)) << c.ignored;
    EXPECT_FALSE(judge.IsIgnored(c.kept)) << c.kept;
  }
  // A fresh judge decides the same way as the process-wide one.
  ignoreFileJudeImpl fresh;
  for (const Case& c : cases) {
    EXPECT_TRUE(fresh.IsIgnored(c.ignored)) << c.ignored;
    EXPECT_FALSE(fresh.IsIgnored(c.kept)) << c.kept;
  }
}

// Names met in real folders: which of them are synced.
TEST(IgnoreTest, RealWorldNames) {
  struct Case {
    const char* name;
    bool ignored;
  };
  const Case cases[] = {
      // office lock and temporary files
      {"~$Budget 2024.xlsx", true},
      {".~lock.Budget 2024.ods#", true},
      {"~WRL3084.tmp", true},
      {"Budget 2024.xlsx", false},
      {"Budget~2024.tmp.xlsx", false},
      // editor swap files
      {".report.txt.swp", true},
      {"report.txt.kate-swp", true},
      {"report.swp.txt", false},
      // partial downloads
      {"ubuntu.iso.part", true},
      {"ubuntu.iso.crdownload", true},
      {"setup.exe.filepart", true},
      {"movie.mkv.__download__", true},
      {"my.party.jpg", false},
      {"party.jpg", false},
      {"department.pdf", false},
      {"counterpart.docx", false},
      // names that merely contain what a rule names
      {"info.nfo", false},
      {"movie.nfo", false},
      {"conf.nf", false},
      {"a._b", false},
      {"my._draft.txt", false},
      {"tmp.7z", false},
      {"backup.unison.log", false},
      // dot-files and AppleDouble files
      {"._x", true},
      {"._IMG_0001.JPG", true},
      {".DS_Store", true},
      {".directory", true},
      // ordinary names
      {"IMG_0001.JPG", false},
      {"Thumbs.db", false},
      {"System Volume", false},
      {"中文文件.txt", false},
      {"résumé.pdf", false},
  };
  const IgnoreFileJudge& judge = DefaultIgnoreFileJudge();
  for (const Case& c : cases) EXPECT_EQ(judge.IsIgnored(c.name), c.ignored) << c.name;
}

TEST(IgnoreTest, ReservedNamesAndPaths) {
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
      // relative paths: ignored when one of their components is
      {".sync-42.db", true},
      {".__lock__", true},
      {"a/.b", true},
      {"a/.git/config", true},
      {"docs/~$memo.docx", true},
      {"docs/con.txt", true},
      {"a/b.c", false},
      {"party/my.party.jpg", false},
      {"a._b/c.txt", false},
  };
  const IgnoreFileJudge& judge = DefaultIgnoreFileJudge();
  for (const Case& c : cases) EXPECT_EQ(judge.IsIgnored(c.name), c.ignored) << c.name;
}

}  // namespace
}  // namespace syncagent::fs
