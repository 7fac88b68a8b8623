// The decision rules of copy folders as a table: one source entry and one journal record in,
// the instruction and the facts the item carries out.
#include "copy/copy_rules.h"

#include <gtest/gtest.h>

namespace syncagent::copy {
namespace {

using model::Direction;

model::LocalFileInfo localFile(const std::string& name, int64_t mtime, int64_t size = 5,
                               model::FileType type = model::FileTypeFile) {
  model::LocalFileInfo l;
  l.Path = model::NewPath("/root/" + name);
  l.Filename = name;
  l.FileType = type;
  l.ModTime = mtime;
  l.Size = type == model::FileTypeDirectory ? 0 : size;
  l.Inode = 77;
  return l;
}

model::RemoteFileInfo remoteFile(const std::string& name, int64_t mtime, const std::string& digest,
                                 model::FileType type = model::FileTypeFile) {
  model::RemoteFileInfo r;
  r.Path = model::NewPath("/remote/" + name);
  r.Filename = name;
  r.FileType = type;
  r.ModTime = mtime;
  r.Size = 9;
  r.Hash = model::Hash("sha1", digest);
  r.FileID = 500;
  r.VersionID = 6;
  r.ParentFileID = 40;
  return r;
}

model::DbFileInfo record(const std::string& name, model::FileType type = model::FileTypeFile) {
  model::DbFileInfo r;
  r.Path = model::NewPath(name);
  r.Filename = name;
  r.FileType = type;
  r.LocalModTime = 100;
  r.RemoteModTime = 200;
  r.Hash = model::Hash("sha1", "aaaa");
  r.Inode = 11;
  r.FileID = 300;
  r.VersionID = 3;
  r.Size = 4;
  return r;
}

// The local file the record below describes; with nanosecond times when given.
constexpr int64_t kMtimeNs = 100'000'000'250;
constexpr int64_t kCtimeNs = 100'000'000'750;
model::LocalFileInfo recordedFile(int64_t mtimeNs = 0, int64_t ctimeNs = 0, uint64_t inode = 11) {
  model::LocalFileInfo l = localFile("f", 100, 4);
  l.Inode = inode;
  l.ModTimeNs = mtimeNs;
  l.ChangeTimeNs = ctimeNs;
  return l;
}

// The record with the nanosecond times of a journal that keeps them.
model::DbFileInfo stampedRecord() {
  model::DbFileInfo r = record("f");
  r.LocalModTimeNs = kMtimeNs;
  r.LocalChangeTimeNs = kCtimeNs;
  return r;
}

struct Case {
  const char* what;
  model::Direction direction;
  std::optional<model::LocalFileInfo> local;
  std::optional<model::RemoteFileInfo> remote;
  std::optional<model::DbFileInfo> db;
  std::string instruction;  // "" when nothing is stored
  bool dropRecord = false;
  bool confirmByHash = false;
  bool fillTimes = false;
};

TEST(CopyRulesTest, DecisionTable) {
  const auto dir = model::FileTypeDirectory;
  const Case cases[] = {
      {"up: new local file", Direction::Up, localFile("f", 100), {}, {}, "new"},
      {"up: unchanged time", Direction::Up, recordedFile(), {}, record("f"), "none"},
      {"up: same second, another size",
       Direction::Up,
       localFile("f", 100),
       {},
       record("f"),
       "update"},
      {"up: unchanged, record without nanoseconds",
       Direction::Up,
       recordedFile(kMtimeNs, kCtimeNs),
       {},
       record("f"),
       "none",
       false,
       false,
       true},
      {"up: unchanged to the nanosecond",
       Direction::Up,
       recordedFile(kMtimeNs, kCtimeNs),
       {},
       stampedRecord(),
       "none"},
      {"up: rewritten within the same second",
       Direction::Up,
       recordedFile(kMtimeNs + 1, kCtimeNs + 1),
       {},
       stampedRecord(),
       "update"},
      {"up: only the change time moved",
       Direction::Up,
       recordedFile(kMtimeNs, kCtimeNs + 1),
       {},
       stampedRecord(),
       "update",
       false,
       true},
      {"up: another file under the same times",
       Direction::Up,
       recordedFile(kMtimeNs, kCtimeNs, 12),
       {},
       stampedRecord(),
       "update",
       false,
       true},
      {"up: changed file is uploaded",
       Direction::Up,
       localFile("f", 150),
       {},
       record("f"),
       "update"},
      {"up: touched directory",
       Direction::Up,
       localFile("f", 150, 0, dir),
       {},
       record("f", dir),
       "update-metadata"},
      {"up: file became a directory",
       Direction::Up,
       localFile("f", 100, 0, dir),
       {},
       record("f"),
       "change-type"},
      {"up: gone locally loses its record only", Direction::Up, {}, {}, record("f"), "", true},
      {"down: new remote file", Direction::Down, {}, remoteFile("f", 200, "bbbb"), {}, "new"},
      {"down: unchanged time",
       Direction::Down,
       {},
       remoteFile("f", 200, "bbbb"),
       record("f"),
       "none"},
      {"down: same content, new time",
       Direction::Down,
       {},
       remoteFile("f", 250, "AAAA"),
       record("f"),
       "update-metadata"},
      {"down: new content",
       Direction::Down,
       {},
       remoteFile("f", 250, "bbbb"),
       record("f"),
       "update"},
      {"down: directory became a file",
       Direction::Down,
       {},
       remoteFile("f", 200, "bbbb"),
       record("f", dir),
       "change-type"},
      {"down: gone remotely loses its record only", Direction::Down, {}, {}, record("f"), "", true},
  };
  for (const Case& c : cases) {
    CopyEntry e{"f", c.local, c.remote, c.db};
    CopyDecision d = DecideCopyEntry(e, model::NewPath("d/f"), c.direction, true);
    EXPECT_EQ(d.dropRecord, c.dropRecord) << c.what;
    EXPECT_EQ(d.confirmByHash, c.confirmByHash) << c.what;
    EXPECT_EQ(d.fillTimes.has_value(), c.fillTimes) << c.what;
    if (d.fillTimes) {
      EXPECT_EQ(*d.fillTimes, model::TimesOf(*c.local)) << c.what;
    }
    EXPECT_EQ(d.item ? std::string(model::ToString(d.item->Instruction)) : std::string(),
              c.instruction)
        << c.what;
    if (!d.item) continue;
    EXPECT_EQ(d.item->Path.String(), "d/f") << c.what;
    EXPECT_EQ(d.item->Direction, c.direction) << c.what;
  }
}

TEST(CopyRulesTest, TransferItemsCarryTheSourceSidesFacts) {
  // A download fetches the version listed now, not the recorded one, and keeps the recorded
  // local facts (the file it may replace).
  CopyEntry down{"f", {}, remoteFile("f", 250, "bbbb"), record("f")};
  auto d = DecideCopyEntry(down, model::NewPath("f"), Direction::Down, false);
  ASSERT_TRUE(d.item);
  EXPECT_EQ(d.item->FileID, 500);
  EXPECT_EQ(d.item->VersionID, 6);
  EXPECT_EQ(d.item->ParentFileID, 40);
  EXPECT_EQ(d.item->Hash, "bbbb");
  EXPECT_EQ(d.item->Size, 9);
  EXPECT_EQ(d.item->RemoteModTime, 250);
  EXPECT_EQ(d.item->Inode, 11u);
  EXPECT_EQ(d.item->LocalModTime, 100);

  // Every upload of an encrypting folder is encrypted, updates too; the digest is computed anew.
  CopyEntry up{"f", localFile("f", 150, 12), {}, record("f")};
  auto u = DecideCopyEntry(up, model::NewPath("f"), Direction::Up, true);
  ASSERT_TRUE(u.item);
  EXPECT_TRUE(u.item->Encrypt);
  EXPECT_EQ(u.item->Hash, "");
  EXPECT_EQ(u.item->Size, 12);
  EXPECT_EQ(u.item->LocalModTime, 150);
  EXPECT_EQ(u.item->Inode, 77u);

  // A type change takes the source side's type: a new directory is walked into.
  CopyEntry swap{"f", localFile("f", 100, 0, model::FileTypeDirectory), {}, record("f")};
  auto s = DecideCopyEntry(swap, model::NewPath("f"), Direction::Up, true);
  ASSERT_TRUE(s.item);
  EXPECT_TRUE(s.item->IsDir());
  EXPECT_FALSE(s.item->Encrypt);
}

TEST(CopyRulesTest, JoinSetsAsideTwinsAndUnsafeNames) {
  // Case twins: the one spelled as the journal records it stays, the other is set aside.
  auto j = JoinCopyEntries(
      Direction::Up, {localFile("a.txt", 1), localFile("A.txt", 1), localFile("back\\slash", 1)},
      {}, {record("A.txt")});
  ASSERT_EQ(j.entries.size(), 1u);
  EXPECT_EQ(j.entries[0].name, "A.txt");
  ASSERT_TRUE(j.entries[0].db);
  ASSERT_EQ(j.setAside.size(), 2u);
  std::vector<std::string> aside{j.setAside[0].name, j.setAside[1].name};
  std::sort(aside.begin(), aside.end());
  EXPECT_EQ(aside, (std::vector<std::string>{"a.txt", "back\\slash"}));

  // Without a record the first in byte order stays; unsafe remote names never join.
  auto r = JoinCopyEntries(
      Direction::Down, {},
      {remoteFile("b.txt", 1, "x"), remoteFile("B.txt", 1, "y"), remoteFile("..", 1, "z")}, {});
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(r.entries[0].name, "B.txt");
  EXPECT_EQ(r.setAside.size(), 2u);

  // A name renamed only in case matches its record.
  auto c = JoinCopyEntries(Direction::Up, {localFile("Report.txt", 1)}, {}, {record("report.txt")});
  ASSERT_EQ(c.entries.size(), 1u);
  EXPECT_TRUE(c.entries[0].local && c.entries[0].db);
}

TEST(CopyRulesTest, NamesTheOtherSideCannotTakeAreSetAsideAndFormsJoin) {
  // Not UTF-8, or a newline: never uploaded; a decomposed name joins its composed record.
  auto up = JoinCopyEntries(
      Direction::Up,
      {localFile("caf\xe9.txt", 1), localFile("line\nbreak", 1), localFile("Cafe\xcc\x81", 1)}, {},
      {record("Caf\xc3\xa9")});
  ASSERT_EQ(up.entries.size(), 1u);
  EXPECT_TRUE(up.entries[0].local && up.entries[0].db);
  ASSERT_EQ(up.setAside.size(), 2u);
  for (const auto& a : up.setAside) EXPECT_NE(a.reason, "") << a.name;

  // A newline, or a name too long for the local file system: never downloaded.
  auto down = JoinCopyEntries(Direction::Down, {},
                              {remoteFile("bad\nname", 1, "x"),
                               remoteFile(std::string(300, 'n'), 1, "y"), remoteFile("ok", 1, "z")},
                              {});
  ASSERT_EQ(down.entries.size(), 1u);
  EXPECT_EQ(down.entries[0].name, "ok");
  EXPECT_EQ(down.setAside.size(), 2u);
}

TEST(CopyRulesTest, NeverCopiedNames) {
  for (const char* name :
       {"x.lnk", "X.LNK", ".hidden", "a.txt.__encrypt__", "b.__download__", "~$doc.docx"}) {
    EXPECT_TRUE(IsNeverCopiedName(name)) << name;
  }
  for (const char* name : {"report.txt", "lnk", "photo.jpg"}) {
    EXPECT_FALSE(IsNeverCopiedName(name)) << name;
  }
}

}  // namespace
}  // namespace syncagent::copy
