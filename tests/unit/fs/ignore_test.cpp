#include "fs/ignore.h"

#include <gtest/gtest.h>

namespace syncagent::fs {
namespace {

// One name for each kind of file the rules leave out, each caught by its own rule (no leading
// dot, so the dot-file rule does not catch it first), next to a near miss that stays.
TEST(IgnoreTest, EachRuleIgnoresItsKindOfName) {
  struct Case {
    const char* ignored;
    const char* kept;
  };
  const Case cases[] = {
      {"movie.mkv.__download__", "movie.mkv.download"},        // partial download beside its file
      {"a/.git", "a/b.git"},                                   // a dot-component inside a path
      {"~$report.docx", "$report.docx"},                       // office owner file
      {"x.~lock.doc#", "x.lock.doc"},                          // office lock file
      {"~wrl0001.tmp", "wrl0001.tmp"},                         // office temporary file
      {"].~draft", "]~draft"},                                 // editor backup, "]" literal
      {"archive.7z.tmp", "archive.7z"},                        // 7-Zip temporary archive
      {"x__rar_1", "x_rar_1"},                                 // WinRAR temporary file
      {"]Icon\r", "Icon\r"},                                   // Finder folder icon, "]" literal
      {"].DS_Store", "DS_Store"},                              // Finder metadata, "]" literal
      {"].ds_store", "ds_store"},                              // the same in lower case
      {"a._b", "a_b"},                                         // AppleDouble resource fork
      {"]Thumbs.db", "Thumbs.db"},                             // Windows thumbnails, "]" literal
      {"System Volume Information", "System Volume"},          // Windows volume folder
      {"].TemporaryItems", "TemporaryItems"},                  // macOS temporary items
      {"].Trashes", "Trashes"},                                // macOS volume trash
      {"].DocumentRevisions-V100", "DocumentRevisions-V100"},  // macOS versions store
      {"].Trash-1000", "Trash-1000"},                          // freedesktop trash
      {"x.fseventd", "x.fsevent"},                             // macOS event log
      {"x.apdisk", "x.apdis"},                                 // AirPort disk marker
      {"x.directory", "x.director"},                           // KDE folder settings
      {"video.part", "video.par"},                             // partial download
      {"video.filepart", "video.filepar"},                     // partial transfer
      {"video.crdownload", "video.crdownloa"},                 // Chrome partial download
      {"notes.txt.kate-swp", "notes.txt.kate"},                // Kate swap file
      {"book.gnucash.tmp-1", "book.gnucash"},                  // GnuCash temporary file
      {"x.synkron.y", "x.synk"},                               // Synkron database
      {"x.sync.ffs_db", "x.sync"},                             // FreeFileSync database
      {"x.symform", "x.symfor"},                               // Symform file
      {"x.symform-store", "x.symfor-store"},                   // Symform store
      {"x.fuse_hidden0001", "x.fuse"},                         // FUSE file deleted while open
      {"x.unison", "x.unis"},                                  // Unison state
      {"x.nfs0001", "x.mp4"},                                  // NFS silly-renamed file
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
