// What may never happen whatever the names and entries: nothing written outside the chosen local
// folder, nothing read through a symbolic link, no worker held by a pipe, no local name rewritten
// or merged with another. Each refused entry is reported with a failed sync-log row.
#include <sys/stat.h>

#include "transfer_fixture.h"
#include "util/format.h"

namespace syncagent::transfer {
namespace {

// Adds to the shared fixture a way to plant remote entries through the emulator's admin route, and
// helpers that search the failed sync-log rows.
class TransferSafetyIT : public TransferIT {
 protected:
  // Returns the id of the new entry, or 0 with a recorded test failure when the reply carries
  // none. The tests pass type 0 with content, and type 1 for an entry that then serves as a
  // parent.
  int64_t adminEntry(int64_t parent, const std::string& name, int fileType,
                     const std::string& content = "") {
    auto r = emu_->Admin("/_emulator/entry", {{"ParentId", parent},
                                              {"FileName", name},
                                              {"FileType", fileType},
                                              {"Content", content}})
                 .Envelope();
    int64_t id = r.is_object() && r.contains("Content") ? r["Content"].value("Id", int64_t{0}) : 0;
    EXPECT_GT(id, 0) << r.dump();
    return id;
  }
  // Sync-log messages that failed.
  std::vector<std::string> failures() {
    std::vector<std::string> out;
    for (auto& l : logs()) {
      if (!l.EventState) out.push_back(l.Path + " | " + l.Msg);
    }
    return out;
  }
  static bool anyContains(const std::vector<std::string>& texts, const std::string& part) {
    for (const auto& t : texts) {
      if (t.find(part) != std::string::npos) return true;
    }
    return false;
  }
};

TEST_P(TransferSafetyIT, UnsafeRemoteNamesAndNewNamesAreReportedAndNeverJoined) {
  int64_t box = mkdirRemote(folder_.FileID, "box");
  adminEntry(box, "ok.txt", 0, "fine");
  const std::vector<std::string> unsafe = {"..", "../../escaped", "a/b", "back\\slash"};
  for (const auto& name : unsafe) adminEntry(box, name, 0, "evil");
  int64_t dotdir = adminEntry(box, "..", 1);
  if (dotdir > 0) adminEntry(dotdir, "under.txt", 0, "evil");
  auto ok = putRemote(folder_.FileID, "plain.txt", "plain");
  ASSERT_TRUE(ok.ok());

  const stdfs::path target = local_ / "t1" / "t2";
  stdfs::create_directories(target);
  start();
  ASSERT_TRUE(download({box}, target.string()).ok());
  for (const std::string& bad :
       std::vector<std::string>{"../evil", "a/b", "..", ".", std::string("nul\0x", 5)}) {
    ASSERT_TRUE(download({ok->FileID}, target.string(), false, bad).ok());
  }
  ASSERT_TRUE(waitIdle());

  EXPECT_EQ(readTree(local_.Path()), (Tree{{"t1", "<dir>"},
                                           {"t1/t2", "<dir>"},
                                           {"t1/t2/box", "<dir>"},
                                           {"t1/t2/box/ok.txt", "fine"}}));
  auto failed = failures();
  // Names appear quoted in the messages.
  for (const auto& name : unsafe) {
    EXPECT_TRUE(anyContains(failed, util::Format("%q", name)))
        << name << " in " << ::testing::PrintToString(failed);
  }
  EXPECT_TRUE(anyContains(failed, "\"../evil\""));
  EXPECT_EQ(repo_->GetTaskCount(), 0);

  writeFile(local_ / "up.txt", "up");
  ASSERT_TRUE(upload({(local_ / "up.txt").string()}, 0, false, "../up").ok());
  ASSERT_TRUE(waitIdle());
  EXPECT_TRUE(anyContains(failures(), "\"../up\""));
  EXPECT_EQ(remoteTree(folder_.FileID).count("up.txt"), 0u);
}

TEST_P(TransferSafetyIT, LinksAndPipesAreNeverReadNorUploaded) {
  writeFile(tmp_ / "secret.txt", "private key");
  writeFile(tmp_ / "outdir" / "inner.txt", "outside");
  writeFile(local_ / "up" / "a.txt", "regular");
  stdfs::create_symlink(tmp_ / "secret.txt", local_ / "up" / "link-out");
  stdfs::create_symlink(local_ / "up" / "a.txt", local_ / "up" / "link-in");
  stdfs::create_directory_symlink(tmp_ / "outdir", local_ / "up" / "dirlink");
  ASSERT_EQ(::mkfifo((local_ / "up" / "pipe").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((local_ / "top-pipe").c_str(), 0600), 0);
  stdfs::create_symlink(tmp_ / "secret.txt", local_ / "top-link");
  start();
  ASSERT_TRUE(upload({(local_ / "up").string(), (local_ / "top-pipe").string(),
                      (local_ / "top-link").string()})
                  .ok());
  ASSERT_TRUE(waitIdle());

  EXPECT_EQ(remoteTree(folder_.FileID), asRemote({{"up", "<dir>"}, {"up/a.txt", "regular"}}));
  auto failed = failures();
  for (const char* name :
       {"up/link-out", "up/link-in", "up/dirlink", "up/pipe", "top-pipe", "top-link"}) {
    EXPECT_TRUE(anyContains(failed, (local_ / name).string()))
        << name << " in " << ::testing::PrintToString(failed);
  }
  EXPECT_EQ(repo_->GetTaskCount(), 0);
}

// The check made when the request is expanded is made again on the open file: a file swapped for
// a link before its task runs is not read through the link.
TEST_P(TransferSafetyIT, AFileSwappedForALinkBeforeItsTaskRunsIsNotRead) {
  writeFile(tmp_ / "secret.txt", "private key");
  const stdfs::path file = local_ / "swap.txt";
  writeFile(file, "harmless");
  auto s = fast();
  // fast() sets 10 ms; the longer delay leaves time for the swap between the appearance of the
  // task row and the run of the task.
  s.loopDelay = std::chrono::milliseconds(1500);
  start(s);
  ASSERT_TRUE(upload({file.string()}).ok());
  ASSERT_TRUE(waitFor([&] {
    auto row = repo_->GetTask(file.string());
    return row.ok() && row->IsValid();
  }));
  // An idle controller here would mean that the upload was over before the swap, and the test
  // would prove nothing.
  ASSERT_EQ(controller_->Status(), TransferStatusWorking);
  stdfs::remove(file);
  stdfs::create_symlink(tmp_ / "secret.txt", file);
  ASSERT_TRUE(waitIdle());
  EXPECT_TRUE(remoteTree(folder_.FileID).empty());
  EXPECT_TRUE(anyContains(failures(), file.string()));
  EXPECT_EQ(client_->Count("POST /upload/flash"), 0) << "nothing of the link's target is sent";
}

// Names the service would get mangled or as another name stay here and are reported: a
// backslash, a name that is not UTF-8, a control character, case twins, and spellings equal but
// for Unicode composition (the first in byte order goes up).
TEST_P(TransferSafetyIT, BackslashNamesAndCaseTwinsAreSkippedNotRewritten) {
  writeFile(local_ / "up" / "Case.txt", "upper");
  writeFile(local_ / "up" / "case.txt", "lower");
  writeFile(local_ / "up" / "a\\b.txt", "backslash");
  writeFile(local_ / "up" / "bad\xff.txt", "not utf-8");
  writeFile(local_ / "up" / "new\nline.txt", "newline");
  writeFile(local_ / "up" / "Cafe\xcc\x81.txt", "decomposed");
  writeFile(local_ / "up" / "Caf\xc3\xa9.txt", "composed");
  writeFile(local_ / "up" / "plain.txt", "plain");
  start();
  ASSERT_TRUE(upload({(local_ / "up").string()}).ok());
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(remoteTree(folder_.FileID), asRemote({{"up", "<dir>"},
                                                  {"up/Cafe\xcc\x81.txt", "decomposed"},
                                                  {"up/Case.txt", "upper"},
                                                  {"up/plain.txt", "plain"}}));
  auto failed = failures();
  EXPECT_TRUE(anyContains(failed, "case.txt")) << ::testing::PrintToString(failed);
  EXPECT_TRUE(anyContains(failed, (local_ / "up" / "a\\b.txt").string() + " |"))
      << ::testing::PrintToString(failed);
  for (const char* name : {"bad\xff.txt", "new\nline.txt", "Caf\xc3\xa9.txt"}) {
    EXPECT_TRUE(anyContains(failed, (local_ / "up" / name).string()))
        << ::testing::PrintToString(failed);
  }
  EXPECT_EQ(failed.size(), 5u);
}

// Content damaged in the service's storage keeps its digest there: a download of it fails
// without writing anything, plain or encrypted, and succeeds once the stored bytes are right.
TEST_P(TransferSafetyIT, ADownloadNotMatchingTheServicesDigestIsNeverWritten) {
  const std::string content = Pattern(300 * 1024, 7);
  auto plain = putRemote(folder_.FileID, "plain.bin", content);
  ASSERT_TRUE(plain.ok()) << plain.error().String();
  writeFile(tmp_ / "src" / "secret.bin", content + "!");
  start();
  ASSERT_TRUE(upload({(tmp_ / "src" / "secret.bin").string()}, 0, true).ok());
  ASSERT_TRUE(waitIdle());
  auto listed = remoteFs_->GetFileInfoWithRelativePath(folder_, model::NewPath("secret.bin"));
  ASSERT_TRUE(listed.ok()) << listed.error().String();

  struct Case {
    int64_t id;
    std::string name, want;
  };
  for (const Case& c : {Case{plain->FileID, "plain.bin", content},
                        Case{listed->FileID, "secret.bin", content + "!"}}) {
    SCOPED_TRACE(c.name);
    auto tamper = [&] {
      auto r = emu_->Admin("/_emulator/tamper", {{"FileId", c.id}, {"Offset", 1000}});
      ASSERT_EQ(r.Code(), 200000) << r.body;
    };
    const stdfs::path dir = local_ / ("into-" + c.name);
    stdfs::create_directories(dir);
    tamper();
    ASSERT_TRUE(download({c.id}, dir.string()).ok());
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(readTree(dir), Tree{}) << "neither the file nor a temporary file is written";
    EXPECT_TRUE(anyContains(failures(), "hash"));

    tamper();  // the stored bytes are right again
    ASSERT_TRUE(download({c.id}, dir.string()).ok());
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(readTree(dir), (Tree{{c.name, c.want}}));
  }
  EXPECT_EQ(repo_->GetTaskCount(), 0);
}

// The value reaches the fixture through GetParam as the storage mode and also ends each test's
// name.
INSTANTIATE_TEST_SUITE_P(Storage, TransferSafetyIT, ::testing::Values("local", "oss"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace syncagent::transfer
