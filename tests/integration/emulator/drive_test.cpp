// Tree operations: paging, name clashes (also by letter case, Unicode letters included), missing
// ids and parents, hostile names, versions and modification times.
#include <SQLiteCpp/SQLiteCpp.h>

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "support/drive_fixture.h"

namespace syncagent::testsupport {
namespace {

// The offset moves on by the page size until a page comes back short: offsets 0, 1000 and 2000
// give 1000, 1000 and 500 entries. A total that is an exact multiple of 1000 would need one more,
// empty page to end the loop.
TEST_F(DriveTest, ListingPagesThrough2500Entries) {
  int64_t folder = MkdirId(0, "many");
  for (int i = 0; i < 2500; ++i) ASSERT_EQ(Mkdir(folder, "d" + std::to_string(i)).Code(), 200000);
  std::set<int64_t> seen;
  std::vector<size_t> pages;
  for (int64_t offset = 0;; offset += 1000) {
    Json page = List(folder, offset, 1000);
    EXPECT_EQ(page["TotalCount"], 2500);
    // The path runs from the root down to the listed folder itself, so a folder directly below the
    // root has two elements.
    ASSERT_EQ(page["PathStack"].size(), 2u);
    EXPECT_EQ(page["PathStack"][0]["FileType"], 29);
    EXPECT_EQ(page["PathStack"][1]["Id"], folder);
    for (const auto& e : page["List"]) seen.insert(e["Id"].get<int64_t>());
    pages.push_back(page["List"].size());
    if (page["List"].size() < 1000) break;
  }
  EXPECT_EQ(pages, (std::vector<size_t>{1000, 1000, 500}));
  // The set drops repeated ids, so 2500 distinct ones in 2500 listed entries mean that no entry
  // was repeated or skipped between pages.
  EXPECT_EQ(seen.size(), 2500u);
  // Ids do not fit in 32 bits.
  EXPECT_GT(*seen.begin(), int64_t{1} << 32);
}

// Files and folders share one set of names: uploading "dOcS" clashes with the folder "Docs" just
// as a second folder does, and the overwrite flag does not help against a folder.
TEST_F(DriveTest, NamesAreUniqueWithoutRegardToCase) {
  int64_t docs = MkdirId(0, "Docs");
  EXPECT_EQ(Mkdir(0, "docs").Code(), 403430);
  EXPECT_EQ(Mkdir(0, "DOCS").Code(), 403430);
  EXPECT_EQ(Put(0, "dOcS", "x").Code(), 403430);
  EXPECT_EQ(Put(0, "dOcS", "x", true).Code(), 403430);  // a folder is never overwritten
  int64_t a = PutId(docs, "a.txt", "a");
  int64_t other = MkdirId(0, "other");
  PutId(other, "A.TXT", "b");
  // An empty new name keeps the present one, so "a.txt" meets "A.TXT" in the target folder. The
  // next line gets the same refusal with the name given explicitly.
  EXPECT_EQ(Move(a, other, "").Code(), 403430);
  EXPECT_EQ(Move(a, other, "a.TXT").Code(), 403430);
  // Changing only the case of its own name is allowed.
  Response r = Move(a, docs, "A.txt");
  ASSERT_EQ(r.Code(), 200000) << r.body;
  EXPECT_EQ(r.Content()["Metadata"]["FileName"], "A.txt");
  EXPECT_EQ(Move(a, other, "a2.txt").Code(), 200000);
}

// Names pair by their Unicode lower case, as the agent pairs them: "Ä"/"ä" and "Σ"/"σ" clash like
// "A"/"a" do.
TEST_F(DriveTest, UnicodeLetterCaseClashes) {
  int64_t folder = MkdirId(0, "unicode");
  // This file serves as the source of the refused moves below, and since they are refused it must
  // still be listed under its own name at the end.
  int64_t other = PutId(folder, "other", "o");
  // The ß stays as it is in both spellings of the last pair, so plain lower case is enough to make
  // them equal: both become "straße".
  for (auto [first, second] : {std::pair{"Ä", "ä"}, {"σ", "Σ"}, {"Straße", "STRAßE"}}) {
    ASSERT_EQ(Put(folder, first, "1").Code(), 200000) << first;
    EXPECT_EQ(Put(folder, second, "2").Code(), 403430) << second;
    EXPECT_EQ(Put(folder, second, "2", true).Code(), 200000) << second;  // overwrites `first`
    EXPECT_EQ(Mkdir(folder, second).Code(), 403430) << second;
    EXPECT_EQ(Move(other, folder, second).Code(), 403430) << second;
  }
  Json list = List(folder, 0, 10);
  // Three names plus "other" make four. The overwrites added no entry, and the set below shows
  // that each file kept the spelling it was first uploaded with.
  EXPECT_EQ(list["TotalCount"], 4);
  std::set<std::string> names;
  for (const auto& e : list["List"]) names.insert(e["FileName"]);
  EXPECT_EQ(names, (std::set<std::string>{"other", "Ä", "σ", "Straße"}));
}

// Twenty uploads race for two pairs of names; one upload of each pair wins, the rest are refused.
TEST_F(DriveTest, UnicodeLetterCaseClashesUnderConcurrentUploads) {
  int64_t folder = MkdirId(0, "race");
  const std::vector<std::string> names = {"Ä", "ä", "Σ", "σ"};
  constexpr int kUploads = 20;
  std::vector<std::unique_ptr<DriveClient>> clients;
  // All logins happen before any thread starts, so that the uploads alone are in the race. Each
  // thread then has a client, and with it a token, of its own.
  for (int i = 0; i < kUploads; ++i) {
    clients.push_back(std::make_unique<DriveClient>(emu.Base()));
    ASSERT_EQ(clients.back()->Login("demo", "demo123").Code(), 200000);
  }
  std::atomic<int> ready{0};
  // The vector has its full size from the start and each thread writes its own element, so no lock
  // is needed; the codes are read after all threads have been joined.
  std::vector<int64_t> codes(kUploads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kUploads; ++i) {
    // The index is captured by value because the loop goes on changing i while the threads run.
    threads.emplace_back([&, i] {
      // Each thread reports in and then spins until all twenty have done so, which makes the
      // uploads start as close together as possible.
      ready.fetch_add(1);
      while (ready.load() < kUploads) std::this_thread::yield();
      // Every upload has a different letter, 'a' to 't', so the contents and hashes differ and a
      // clash can come from the names alone.
      std::string data(64 * 1024, static_cast<char>('a' + i));
      codes[i] = clients[i]->Upload(folder, names[i % names.size()], data, Sha1Hex(data)).Code();
    });
  }
  for (auto& t : threads) t.join();
  std::map<int64_t, int> byCode;
  for (int64_t c : codes) byCode[c]++;
  // With i % 4 each spelling is tried five times and each pair ten times. One success per pair
  // gives 2 accepted and 18 refused.
  EXPECT_EQ(byCode, (std::map<int64_t, int>{{200000, 2}, {403430, kUploads - 2}}));
  Json list = List(folder, 0, 100);
  ASSERT_EQ(list["TotalCount"], 2);
  std::set<std::string> folded;
  for (const auto& e : list["List"]) {
    std::string n = e["FileName"];
    // Which spelling wins depends on timing, so both spellings of a pair are mapped to the
    // lower-case one before comparing.
    folded.insert(n == "Ä" || n == "ä" ? "ä" : n == "Σ" || n == "σ" ? "σ" : n);
  }
  EXPECT_EQ(folded, (std::set<std::string>{"ä", "σ"}));
}

// A state database whose name keys were folded on ASCII letters only still opens, and its names
// are refolded: the old "Ä" then clashes with a new "ä".
TEST(FoldingUpgradeTest, OlderDatabaseIsRefolded) {
  std::string stateDir;
  {
    Emulator emu;
    emu.KeepState();
    stateDir = emu.StateDir();
    DriveClient c(emu.Base());
    ASSERT_EQ(c.Login("demo", "demo123").Code(), 200000);
    ASSERT_EQ(c.Upload(0, "Ä", "x", Sha1Hex("x")).Code(), 200000);
    // The process must have ended before its database is edited directly below.
    EXPECT_EQ(emu.Stop(), 0);
  }
  {
    SQLite::Database db(stateDir + "/state/emulator.db", SQLite::OPEN_READWRITE);
    // ASCII folding leaves "Ä" unchanged, so a key equal to the name is what such a database would
    // hold. The count of 1 proves that the row was found; with 0 rows changed the test would prove
    // nothing.
    ASSERT_EQ(db.exec("UPDATE entries SET name_key = name WHERE name = 'Ä'"), 1);
    // Zero is the value SQLite gives this field in a new database; setting it back makes the file
    // look as if it had not been refolded yet. The connection closes at the end of the block,
    // before the next emulator opens the file.
    db.exec("PRAGMA user_version = 0");
  }
  Emulator again(EmulatorOptions{.stateDir = stateDir});
  DriveClient c(again.Base());
  ASSERT_EQ(c.Login("demo", "demo123").Code(), 200000);
  // The key of the new name is "ä". It can meet the old entry only if that entry's key was changed
  // from "Ä" at start-up.
  EXPECT_EQ(c.Upload(0, "ä", "y", Sha1Hex("y")).Code(), 403430);
  EXPECT_EQ(again.Stop(), 0) << again.Stderr();
}

TEST_F(DriveTest, MissingIdsAndParents) {
  int64_t folder = MkdirId(0, "f");
  int64_t file = PutId(folder, "x", "data");
  // The cases hold finished answers: the requests are sent while the vector is being built, and
  // the loop below merely checks the codes.
  struct Case {
    const char* what;
    Response r;
    int64_t code;
  };
  std::vector<Case> cases = {
      {"metadata of a missing id",
       client.Get("/file/metadata", {{"FileId", "999"}, {"RelativePath", ""}, {"Verbose", "0"}}),
       404},
      {"list of a missing id",
       client.Get("/file/list", {{"FileId", "999"}, {"Offset", "0"}, {"Limit", "10"}}), 404},
      {"missing relative path",
       client.Get(
           "/file/metadata",
           {{"FileId", std::to_string(folder)}, {"RelativePath", "nope/x"}, {"Verbose", "0"}}),
       404},
      {"delete of a missing id", Remove(12345), 404},
      {"move of a missing id", Move(12345, folder, ""), 404},
  };
  for (auto& c : cases) EXPECT_EQ(c.r.Code() / 1000, c.code) << c.what << ": " << c.r.body;
  // A missing parent has a code of its own, apart from the 404 group for a missing target. A
  // parent that exists but is a file is treated in the same way, as the third of these lines
  // shows.
  EXPECT_EQ(Mkdir(999, "x").Code(), 607003);
  EXPECT_EQ(Put(999, "x", "y").Code(), 607003);
  EXPECT_EQ(Mkdir(file, "below-a-file").Code(), 607003);
  EXPECT_EQ(Move(file, 999, "").Code(), 607003);
  // A relative path resolves case-insensitively.
  Response r =
      client.Get("/file/metadata", {{"FileId", "0"}, {"RelativePath", "F/X"}, {"Verbose", "0"}});
  ASSERT_EQ(r.Code(), 200000);
  EXPECT_EQ(r.Content()["Metadata"]["Id"], file);
}

TEST_F(DriveTest, HostileNamesAreRefused) {
  int64_t folder = MkdirId(0, "f");
  int64_t file = PutId(folder, "ok", "data");
  // The length 5 is given for the name with the NUL byte because a plain C string would end there
  // and arrive as the harmless "nul".
  for (const std::string& name : std::vector<std::string>{
           "", ".", "..", "a/b", "a\\b", std::string("nul\0x", 5), std::string(256, 'n')}) {
    EXPECT_EQ(Mkdir(folder, name).Code(), 400001) << name;
    EXPECT_EQ(Put(folder, name, "x").Code(), 400001) << name;
    // For a move an empty name means "keep the present one" and would be accepted, so "/" takes
    // its place in that case.
    EXPECT_EQ(Move(file, folder, name == "" ? "/" : name).Code(), 400001) << name;
  }
  // The file made at the start is the one entry left, so no refused name got through under another
  // spelling.
  EXPECT_EQ(List(folder, 0, 100)["TotalCount"], 1);
}

// Removing the top folder has to reach the file two levels down: its id stops resolving and its
// 1000 bytes leave the used space.
TEST_F(DriveTest, DeleteRemovesTheSubtreeAndFreesSpace) {
  int64_t top = MkdirId(0, "top");
  int64_t sub = MkdirId(top, "sub");
  int64_t file = PutId(sub, "f", std::string(1000, 'x'));
  EXPECT_EQ(client.Get("/account/info").Content()["SpaceInfo"]["Used"], 1000);
  ASSERT_EQ(Remove(top).Code(), 200000);
  for (int64_t id : {top, sub, file}) {
    EXPECT_EQ(client.Get("/file/metadata",
                         {{"FileId", std::to_string(id)}, {"RelativePath", ""}, {"Verbose", "0"}})
                      .Code() /
                  1000,
              404);
  }
  EXPECT_EQ(client.Get("/account/info").Content()["SpaceInfo"]["Used"], 0);
  // The root itself cannot be deleted; the refusal has the code that a write without permission
  // gets.
  EXPECT_EQ(Remove(0).Code(), 403401);
}

TEST_F(DriveTest, VersionsAndTimes) {
  int64_t a = MkdirId(0, "A");
  int64_t b = MkdirId(a, "B");
  Json f0 = Meta(PutId(b, "f.txt", "one"));
  int64_t f = f0["Id"];
  // Times of every ancestor rise strictly with each change, even within one second.
  for (int round = 0; round < 3; ++round) {
    // The times are read before the upload, because the checks compare each folder with its own
    // earlier value. The rounds follow each other quickly, so a bare clock in whole seconds would
    // give equal times and fail the strict comparison.
    int64_t root0 = Meta(0)["LastModifyTime"], a0 = Meta(a)["LastModifyTime"],
            b0 = Meta(b)["LastModifyTime"];
    PutId(b, "g" + std::to_string(round), "x");
    EXPECT_GT(Meta(b)["LastModifyTime"].get<int64_t>(), b0);
    EXPECT_GT(Meta(a)["LastModifyTime"].get<int64_t>(), a0);
    EXPECT_GT(Meta(0)["LastModifyTime"].get<int64_t>(), root0);
  }
  // Moving or renaming keeps the entry's own time and version.
  int64_t a1 = Meta(a)["LastModifyTime"], b1 = Meta(b)["LastModifyTime"];
  Response moved = Move(f, a, "renamed.txt");
  ASSERT_EQ(moved.Code(), 200000) << moved.body;
  Json f1 = Meta(f);
  EXPECT_EQ(f1["LastModifyTime"], f0["LastModifyTime"]);
  EXPECT_EQ(f1["VersionId"], f0["VersionId"]);
  EXPECT_EQ(f1["ParentFileId"], a);
  EXPECT_GT(Meta(a)["LastModifyTime"].get<int64_t>(), a1);
  EXPECT_GT(Meta(b)["LastModifyTime"].get<int64_t>(), b1);
  // New content: a new version and a later time; the signature follows the content.
  Response over = Put(a, "renamed.txt", "two", true);
  ASSERT_EQ(over.Code(), 200000) << over.body;
  Json f2 = Meta(f);
  EXPECT_EQ(f2["Id"], f);
  EXPECT_NE(f2["VersionId"], f0["VersionId"]);
  EXPECT_GT(f2["LastModifyTime"].get<int64_t>(), f1["LastModifyTime"].get<int64_t>());
  EXPECT_EQ(f2["FileSignature"]["Hash"], Sha1Hex("two"));
  EXPECT_EQ(f2["FileSignature"]["Algorithm"], "sha1");
  // History lists both versions, newest first; rollback makes a third with the old content.
  Response hist = client.Get("/file/history-version-list",
                             {{"FileId", std::to_string(f)}, {"Offset", "0"}, {"Limit", "10"}});
  // Two versions, from the first upload and the overwrite; the move in between added none.
  ASSERT_EQ(hist.Content()["TotalCount"], 2);
  EXPECT_EQ(hist.Content()["List"][0]["VersionId"], f2["VersionId"]);
  ASSERT_EQ(
      client.PostJson("/file/rollback", {{"FileId", f}, {"VersionId", f0["VersionId"]}}).Code(),
      200000);
  Json f3 = Meta(f);
  EXPECT_EQ(f3["FileSignature"]["Hash"], Sha1Hex("one"));
  // A rollback does not bring the old version id back. It creates a higher one than the current,
  // so version ids keep rising even when the content returns to an earlier state.
  EXPECT_GT(f3["VersionId"].get<int64_t>(), f2["VersionId"].get<int64_t>());
  EXPECT_EQ(client.PostJson("/file/rollback", {{"FileId", f}, {"VersionId", 1}}).Code(), 404002);
}

// A listing's answer is exactly the JSON text of its fields (keys in order, strings escaped as
// JSON escapes them), for files and folders, awkward names and a refusal alike.
TEST_F(DriveTest, ListingAnswersAreTheJsonTextOfTheirFields) {
  int64_t folder = MkdirId(0, "mix");
  MkdirId(folder, "子目录");
  const int64_t file = PutId(folder, "a\"quoted\"name.txt", "quoted");
  PutId(folder, "😀.png", "");
  // These names are entered through the test route, because the ordinary calls refuse some of
  // them, such as a name with a backslash.
  for (const std::string name : {"back\\slash.pdf", "tab\tand\x01control"}) {
    Response r = emu.Admin("/_emulator/entry", {{"UserName", "demo"},
                                                {"ParentId", folder},
                                                {"FileName", name},
                                                {"FileType", 0},
                                                {"Content", "x"}});
    ASSERT_EQ(r.Code(), 200000) << r.body;
  }
  auto list = [&](int64_t id) {
    return client.Get("/file/list", {{"FileId", std::to_string(id)},
                                     {"Offset", "0"},
                                     {"Limit", "100"},
                                     {"Sort", "0"},
                                     {"Order", "1"}});
  };
  Response r = list(folder);
  ASSERT_EQ(r.Code(), 200000) << r.body;
  // Parsing and dumping again gives compact text with sorted keys and non-ASCII letters left as
  // UTF-8. The answer equals it only if it was written in that same form.
  EXPECT_EQ(r.body, Json::parse(r.body).dump());
  const Json content = r.Content();
  std::set<std::string> names;
  for (const auto& e : content["List"]) {
    names.insert(e["FileName"].get<std::string>());
    // Folders have no content to hash, so their algorithm is empty where files have "sha1".
    const bool folderEntry = e["FileType"] == 1;
    EXPECT_EQ(e["FileSignature"]["Algorithm"], folderEntry ? "" : "sha1") << e.dump();
    if (e["Id"] == file) {
      EXPECT_EQ(e["FileSignature"]["Hash"], Sha1Hex("quoted"));
      EXPECT_EQ(e["MimeType"], "text/plain");
      EXPECT_EQ(e["FileSize"], 6);
    }
  }
  EXPECT_EQ(names, (std::set<std::string>{"子目录", "a\"quoted\"name.txt", "😀.png",
                                          "back\\slash.pdf", "tab\tand\x01control"}));
  // One folder, two uploaded files and the two entries from the test route.
  EXPECT_EQ(content["TotalCount"], 5);
  // The root gives a further normal answer, and the second id, which no entry here has, gives the
  // refusal.
  for (int64_t id : {int64_t{0}, int64_t{123456789}}) {
    Response other = list(id);
    EXPECT_EQ(other.body, Json::parse(other.body).dump()) << id;
  }
}

// A listing names each entry's own creator and the owner of the space it lies in, also when
// several people write into one space.
TEST_F(DriveTest, ListingNamesEachEntrysCreatorAndTheSpaceOwner) {
  ASSERT_EQ(emu.Admin("/_emulator/user", {{"Name", "carol"}, {"Password", "pw"}}).Code(), 200000);
  // The space belongs to carol while demo is a member, which lets creator and owner differ for one
  // entry: "by-demo" below was created by demo in carol's space.
  Response org =
      emu.Admin("/_emulator/space",
                {{"Kind", "org"}, {"Name", "Shared"}, {"Owner", "carol"}, {"Members", {"demo"}}});
  ASSERT_EQ(org.Code(), 200000) << org.body;
  int64_t docs = MkdirId(org.Content()["RootId"], "docs");
  DriveClient carol(emu.Base());
  ASSERT_EQ(carol.Login("carol", "pw").Code(), 200000);
  ASSERT_EQ(carol.Upload(docs, "by-carol", "c", Sha1Hex("c"), false).Code(), 200000);
  PutId(docs, "by-demo", "d");
  PutId(0, "mine", "m");

  std::map<std::string, std::pair<std::string, std::string>> seen;  // name: creator, owner
  // Entries of both folders go into one map by file name, which works because the three names
  // looked up below are distinct.
  for (int64_t folder : {docs, int64_t{0}}) {
    Json page = List(folder, 0, 100);
    for (const auto& e : page["List"]) {
      seen[e["FileName"]] = {e["CreatorNick"], e["OwnerNick"]};
    }
  }
  using Nicks = std::pair<std::string, std::string>;
  EXPECT_EQ(seen["by-carol"], (Nicks{"carol", "carol"}));
  EXPECT_EQ(seen["by-demo"], (Nicks{"demo", "carol"}));
  EXPECT_EQ(seen["mine"], (Nicks{"demo", "demo"}));
}

// The user demo is a member of an organisation owned by carol and owns a group himself. The two
// quotas, 5000 and 7000, differ so that a mix-up of the spaces would show in the listings.
TEST_F(DriveTest, OrganisationAndGroupSpaces) {
  ASSERT_EQ(emu.Admin("/_emulator/user", {{"Name", "carol"}, {"Password", "pw"}}).Code(), 200000);
  Response org = emu.Admin("/_emulator/space", {{"Kind", "org"},
                                                {"Name", "Dept"},
                                                {"Owner", "carol"},
                                                {"Members", {"demo"}},
                                                {"MaxBytes", 5000}});
  ASSERT_EQ(org.Code(), 200000) << org.body;
  int64_t orgId = org.Content()["SpaceId"], orgRoot = org.Content()["RootId"];
  Response group =
      emu.Admin("/_emulator/space",
                {{"Kind", "group"}, {"Name", "Team"}, {"Owner", "demo"}, {"MaxBytes", 7000}});
  ASSERT_EQ(group.Code(), 200000);
  int64_t groupRoot = group.Content()["RootId"];

  Response mine = client.Get("/organization/my-org-list",
                             {{"Offset", "0"}, {"Limit", "100"}, {"ParentOrgId", "0"}});
  ASSERT_EQ(mine.Content()["TotalCount"], 1);
  EXPECT_EQ(mine.Content()["List"][0]["FileId"], orgRoot);
  EXPECT_EQ(mine.Content()["List"][0]["MaxSpace"], 5000);
  int64_t inOrg = MkdirId(orgRoot, "docs");
  PutId(inOrg, "f", "1234");
  Response verbose =
      client.Get("/file/metadata",
                 {{"FileId", std::to_string(inOrg)}, {"RelativePath", ""}, {"Verbose", "1"}});
  EXPECT_EQ(verbose.Content()["Verbose"]["InOrganization"]["OrganizationId"], orgId);
  auto stack = verbose.Content()["PathStack"];
  // The path has the root, the organisation's own root and the folder "docs". The group's root
  // further down stands in the same second place but has type 19 instead of 9.
  ASSERT_EQ(stack.size(), 3u);
  EXPECT_EQ(stack[0]["FileType"], 29);
  EXPECT_EQ(stack[1]["FileType"], 9);
  Response orgList = client.Get("/organization/file-list", {{"FileId", std::to_string(inOrg)},
                                                            {"Offset", "0"},
                                                            {"Limit", "1000"},
                                                            {"Sort", "0"},
                                                            {"Order", "1"},
                                                            {"OrgId", std::to_string(orgId)}});
  EXPECT_EQ(orgList.Content()["TotalCount"], 1);
  EXPECT_EQ(client
                .Get("/organization/my-org-list",
                     {{"Offset", "0"}, {"Limit", "100"}, {"ParentOrgId", "0"}})
                .Content()["List"][0]["UsedSpace"],
            4);
  // The org quota applies inside the organisation.
  EXPECT_EQ(Put(inOrg, "big", std::string(5000, 'x')).Code(), 403905);
  // Group space.
  Response groups = client.Get("/deprecated/group/group-list");
  ASSERT_EQ(groups.Content()["TotalCount"], 1);
  EXPECT_EQ(groups.Content()["List"][0]["FileId"], groupRoot);
  EXPECT_EQ(groups.Content()["List"][0]["TotalSpace"], 7000);
  int64_t inGroup = MkdirId(groupRoot, "g");
  Response gm =
      client.Get("/file/metadata",
                 {{"FileId", std::to_string(inGroup)}, {"RelativePath", ""}, {"Verbose", "1"}});
  EXPECT_EQ(gm.Content()["PathStack"][1]["FileType"], 19);
  // Moves between spaces are refused; the personal root does not list the spaces.
  EXPECT_EQ(Move(inGroup, 0, "").Code(), 400005);
  // Zero entries also confirm that the refused move left nothing behind in the personal root.
  EXPECT_EQ(List(0, 0, 100)["TotalCount"], 0);
}

}  // namespace
}  // namespace syncagent::testsupport
