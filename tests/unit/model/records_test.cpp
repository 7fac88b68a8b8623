/*
 * Pins down how the model's record types behave as plain data: their JSON form, the text forms of
 * directions and instructions, the sort order of sync items and the comparison of local times. The
 * JSON tests fill a record, convert it with nlohmann::json, compare the result with a literal or
 * decode it again, and expect an equal record. Values that JSON leaves out are put back by hand
 * before whole records are compared. The tests share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "model/file_info.h"
#include "model/sync_config.h"
#include "model/sync_item.h"
#include "util/format.h"

namespace syncagent::model {
namespace {

// Both texts go through NewPath, so leaving out renameTarget gives an empty path, and GetFinalName
// then answers with FilePath.
FileSyncItem item(const std::string& path, const std::string& renameTarget = "") {
  FileSyncItem it;
  it.FilePath = NewPath(path);
  it.RenameTarget = NewPath(renameTarget);
  return it;
}

TEST(FileSyncItemTest, FinalNameAndKinds) {
  FileSyncItem moved = item("a/old", "b/new");
  EXPECT_EQ(moved.GetFinalName().String(), "b/new");
  EXPECT_EQ(item("a/x").GetFinalName().String(), "a/x");
  EXPECT_TRUE(moved.IsFile());
  // A new item counts as a file until its type is set, which is why IsFile holds just above
  // without any assignment.
  moved.FileType = FileTypeDirectory;
  EXPECT_TRUE(moved.IsDir());
  EXPECT_FALSE(moved.IsFile());
  EXPECT_FALSE(FileSyncItem().IsValid());
  EXPECT_EQ(FileSyncItem().Instruction, Instruction::None);
}

TEST(FileSyncItemTest, SliceSortsByFinalName) {
  // The order is not plain byte order. '.' sorts before '/' in ASCII, so comparing strings would
  // put "a.b" ahead of "a/b"; the expected result keeps "a/b" and "a/b/c" directly behind "a". The
  // item at "z" sorts by its rename target "a/b", and the duplicate "a.b" is kept.
  FileSyncItemSlice items = {item("a.b"), item("z", "a/b"), item("a"), item("a/b/c"), item("a.b")};
  SortFileSyncItems(items);
  std::vector<std::string> got;
  for (const FileSyncItem& it : items) got.push_back(it.GetFinalName().String());
  EXPECT_EQ(got, (std::vector<std::string>{"a", "a/b", "a/b/c", "a.b", "a.b"}));
  // The list above holds final names only; this shows that sorting moved the whole item and left
  // its original path intact.
  EXPECT_EQ(items[1].FilePath.String(), "z");
}

TEST(FileSyncItemTest, JsonLeavesOutTheErrorAndDecodesKeysIgnoringCase) {
  // The numeric fields all get different values, so two of them swapped in the conversion would
  // fail the comparison below.
  FileSyncItem it = item("dir/f", "dir/g");
  it.Instruction = Instruction::Rename;
  it.Direction = Direction::Up;
  it.Hash = ParseHash("sha1:abc");
  it.FileID = 9;
  it.RenameTargetID = 4;
  it.OriginPath = NewPath("dir/e");
  it.Inode = 5;
  it.FileType = FileTypeDirectory;
  it.Size = 6;
  it.LocalModTime = 7;
  it.ParentFileID = 8;
  it.RemoteModTime = 10;
  it.VersionID = 11;
  it.Success = true;
  it.HasConflictChild = true;
  it.Err = util::Error("upload failed");
  const nlohmann::json j = it;
  EXPECT_FALSE(j.contains("Err"));
  // Every other field under its own name; the digest is not part of the JSON form.
  EXPECT_EQ(j, nlohmann::json::parse(R"({
      "FilePath": "dir/f", "RenameTarget": "dir/g", "RenameTargetID": 4, "OriginPath": "dir/e",
      "Inode": 5, "FileType": 1, "Size": 6, "LocalModTime": 7, "FileID": 9, "ParentFileID": 8,
      "RemoteModTime": 10, "VersionID": 11, "Hash": {}, "Instruction": "rename",
      "Direction": "up", "Success": true, "HasConflictChild": true})"));

  // A partial object is enough to decode. The path is cleaned on the way in ("x/./y" becomes
  // "x/y"), a null path reads as empty, and an "Err" in the input is ignored, so the item's error
  // stays ok.
  const auto back = nlohmann::json::parse(
                        R"({"filepath":"x/./y","INSTRUCTION":"new","FileID":3,"Err":"boom",
                            "RenameTarget":null})")
                        .get<FileSyncItem>();
  EXPECT_EQ(back.FilePath.String(), "x/y");
  EXPECT_EQ(back.Instruction, Instruction::New);
  EXPECT_EQ(back.FileID, 3);
  EXPECT_TRUE(back.Err.ok());
  EXPECT_TRUE(back.RenameTarget.IsEmpty());
  // A value of the wrong JSON type throws, unlike an unknown instruction or direction text, which
  // decodes to None.
  EXPECT_THROW(nlohmann::json::parse(R"({"FileID":"three"})").get<FileSyncItem>(),
               nlohmann::json::exception);
}

TEST(SyncItemTextTest, EveryValueRoundTripsThroughItsTextAndUnknownTextsAreRefused) {
  const std::pair<Direction, std::string_view> directions[] = {
      {Direction::Up, "up"}, {Direction::Down, "down"}, {Direction::None, "none"}};
  for (const auto& [value, text] : directions) {
    EXPECT_EQ(ToString(value), text);
    EXPECT_EQ(ParseDirection(text), value) << text;
    // Formatting the enum must give the same output as formatting its text, both plain and quoted.
    EXPECT_EQ(util::Format("%v %q", value, value), util::Format("%v %q", text, text));
  }
  const std::pair<Instruction, std::string_view> instructions[] = {
      {Instruction::None, "none"},         {Instruction::New, "new"},
      {Instruction::Update, "update"},     {Instruction::UpdateMetadata, "update-metadata"},
      {Instruction::Delete, "delete"},     {Instruction::Rename, "rename"},
      {Instruction::Conflict, "conflict"}, {Instruction::ChangeType, "change-type"}};
  for (const auto& [value, text] : instructions) {
    EXPECT_EQ(ToString(value), text);
    EXPECT_EQ(ParseInstruction(text), value) << text;
    EXPECT_EQ(util::Format("%v", value), text);
  }
  // Parsing is exact: "UP" and "update " with its trailing space are refused, although the JSON
  // keys ignore case.
  for (std::string_view unknown : {"", "UP", "sideways", "discover", "update "}) {
    EXPECT_FALSE(ParseDirection(unknown).has_value()) << unknown;
    EXPECT_FALSE(ParseInstruction(unknown).has_value()) << unknown;
  }
  // A decoded item with texts this program never writes reads as none.
  const auto odd = nlohmann::json::parse(R"({"Instruction":"bogus","Direction":"sideways"})")
                       .get<FileSyncItem>();
  EXPECT_EQ(odd.Instruction, Instruction::None);
  EXPECT_EQ(odd.Direction, Direction::None);
}

TEST(FileInfoTest, ValidityAndJson) {
  LocalFileInfo local;
  EXPECT_FALSE(local.IsValid());
  local.Path = NewPath("C:/data/a");
  local.FileType = FileTypeDirectory;
  EXPECT_TRUE(local.IsValid());
  EXPECT_TRUE(local.IsDir());
  EXPECT_EQ(nlohmann::json(local).get<LocalFileInfo>(), local);

  RemoteFileInfo remote;
  // The root entry adds only the leading slash and not its name, so the stack yields "/f" rather
  // than "/root/f".
  remote.PathStack = {{1, PathFileTypeRoot, "root"}, {2, PathFileTypeFile, "f"}};
  remote.Path = remote.PathStack.Path();
  remote.Hash = ParseHash("md5:abc");
  remote.FileID = 2;
  const nlohmann::json rj = remote;
  EXPECT_EQ(rj["Path"], "/f");
  EXPECT_EQ(rj["Hash"], nlohmann::json::object());
  RemoteFileInfo remoteBack = rj.get<RemoteFileInfo>();
  EXPECT_TRUE(remoteBack.Hash.IsEmpty());  // the digest is not part of the JSON form
  // Put back by hand so that the equality below checks every other field.
  remoteBack.Hash = remote.Hash;
  EXPECT_EQ(remoteBack, remote);

  DbFileInfo db;
  db.Path = NewPath("a/b");
  // Needs more than 32 bits, so an inode narrowed during conversion would not survive the round
  // trip.
  db.Inode = 1ull << 47;
  db.RemoteModTime = 1700000000;
  EXPECT_EQ(nlohmann::json(db).get<DbFileInfo>(), db);
  EXPECT_FALSE(db.IsDir());

  FileVerboseInfo v;
  v.InOrganization.OrganizationId = 5;
  EXPECT_EQ(nlohmann::json(v).dump(),
            R"({"InOrganization":{"OrganizationFileId":0,"OrganizationId":5}})");
  EXPECT_EQ(nlohmann::json(v).get<FileVerboseInfo>(), v);
}

// Change detection's comparison of times: whole seconds always, nanoseconds where both sides
// have them (a journal row from before they were kept has none), the change time on request.
TEST(LocalTimesTest, SecondsAlwaysNanosecondsWhereBothSidesHaveThem) {
  // The nanosecond fields count from the epoch: 100'000'000'250 is second 100 plus 250 ns, in step
  // with the first field.
  const LocalTimes rec{100, 100'000'000'250, 100'000'000'750};
  const LocalTimes old{100, 0, 0};
  struct Case {
    const char* what;
    LocalTimes now, recorded;
    bool same, sameWithoutChangeTime;
  } cases[] = {
      {"identical", rec, rec, true, true},
      {"another second", {101, rec.ModTimeNs, rec.ChangeTimeNs}, rec, false, false},
      {"same second, other nanoseconds",
       {100, rec.ModTimeNs + 1, rec.ChangeTimeNs},
       rec,
       false,
       false},
      {"only the change time moved", {100, rec.ModTimeNs, rec.ChangeTimeNs + 1}, rec, false, true},
      {"old row: the seconds decide", {100, 7, 9}, old, true, true},
      {"old row: another second", {101, 7, 9}, old, false, false},
      {"entry read without nanoseconds", old, rec, true, true},
      {"a modification time at the epoch is still known", {100, 0, 5}, {100, 0, 5}, true, true},
      {"... and differs from a later one", {100, 0, 5}, {100, 3, 5}, false, false},
  };
  // The two epoch rows show that a zero modification time alone does not mean missing nanoseconds.
  // With a change time of 5 present, 0 against 3 is a difference, even when the change time itself
  // is not compared.
  for (const Case& c : cases) {
    EXPECT_EQ(SameLocalTimes(c.now, c.recorded), c.same) << c.what;
    EXPECT_EQ(SameLocalTimes(c.now, c.recorded, false), c.sameWithoutChangeTime) << c.what;
  }
}

TEST(SyncConfigTest, JsonUsesFieldNamesAndPathStrings) {
  SyncConfig c;
  c.FolderId = 3;
  c.SyncMode = SyncModeDailyUp;
  c.LocalPath = NewPath("C:/Users/me/Docs");
  c.RemotePath = RemotePath(NewPath("/Docs"), 77, 0);
  c.ExcludePaths = {NewPath("tmp"), NewPath("a/b")};
  c.Scheduler = "daily";
  c.AutoBackup = true;
  c.FileEncrypt = true;
  c.Paused = true;
  c.Msg = "paused by user";
  c.Persist = true;
  c.CreateTime = 1700000000;
  // JSON text held as a string, so it is written escaped and not as a nested object.
  c.ExtraData = R"({"k":1})";
  const nlohmann::json j = c;
  // Every field under its own name; the remote id is not part of the JSON form.
  EXPECT_EQ(j, nlohmann::json::parse(R"({
      "FolderId": 3, "SyncMode": 3, "FileEncrypt": true, "LocalPath": "C:/Users/me/Docs",
      "RemotePath": "/Docs", "ExcludePaths": ["tmp", "a/b"], "Scheduler": "daily",
      "Paused": true, "Msg": "paused by user", "RemoveOldDb": false, "Persist": true,
      "CreateTime": 1700000000, "IgnoreExistError": false, "ExtraData": "{\"k\":1}",
      "AutoBackup": true})"));

  SyncConfig back = j.get<SyncConfig>();
  EXPECT_EQ(back.RemotePath.FileID, 0);
  // Only the path string is written, so the id came back as 0 and must be restored before
  // comparing.
  back.RemotePath.FileID = 77;
  EXPECT_EQ(back, c);
  EXPECT_EQ(Int(back.SyncMode), 3);
  // The upper edge of the valid range: 5 is accepted, 6 is not, and neither is a negative value.
  EXPECT_TRUE(IsValidSyncMode(5));
  EXPECT_FALSE(IsValidSyncMode(6));
  EXPECT_FALSE(IsValidSyncMode(-1));
}

TEST(AutoBackupLogTest, JsonRoundTrip) {
  AutoBackupLog row;
  row.ID = 12;
  row.EventState = true;
  row.CreatedAt = 1700000000;
  row.Path = "a/b.txt";
  row.SyncMode = SyncModeDual;
  row.FileType = FileTypeFile;
  row.EventType = EventTypeUpload;
  row.LocalRootPath = "/home/u/docs";
  const nlohmann::json j = row;
  // nlohmann::json sorts object keys by name, so the dumped text does not depend on the order of
  // assignment. Msg was never set and is still written, as an empty string.
  EXPECT_EQ(j.dump(),
            R"({"CreatedAt":1700000000,"EventState":true,"EventType":2,"FileType":0,"ID":12,)"
            R"("LocalRootPath":"/home/u/docs","Msg":"","Path":"a/b.txt","SyncMode":0})");
  EXPECT_EQ(j.get<AutoBackupLog>(), row);
}

}  // namespace
}  // namespace syncagent::model
