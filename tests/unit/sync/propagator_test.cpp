// The propagator and its jobs over a scripted service: the job tree (parents first, whole-directory
// removals last, a failed directory's contents never started), the limit of jobs at once, the
// progress events, a stopped pass, the retry rows and the blacklist, and conflict names.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "core/events.h"
#include "sdk/errors.h"
#include "support/fs_doubles.h"
#include "support/sync_doubles.h"
#include "support/temp_dir.h"
#include "sync/conflict_name.h"
#include "sync/propagator_impl.h"

namespace syncagent::sync {
namespace {

// Runs the real propagator against a temporary directory, a real journal database and a scripted
// remote service, then checks what was done and what was remembered. The fixture builds sync items
// as discovery would hand them over, and run() carries out one pass over them. The service logs
// the operations and hands out ids or errors; the journal keeps dirty marks, retry rows and the
// blacklist from one pass to the next within a test. Failures must be scripted before the pass
// that should meet them. Conflict names are tested at the end without the fixture.
model::Path P(const std::string& s) { return model::NewPath(s); }

// The service as a script: records every operation, fails the ones the test names, and holds
// uploads for a while to show how many run at once.
class ScriptedRemoteFs : public fs::RemoteFs {
 public:
  // "<op> <path>" → the error that operation gets.
  std::map<std::string, util::Error> failures;
  std::chrono::milliseconds uploadDelay{0};
  // Entries GetFileInfo knows (others do not exist).
  std::map<int64_t, model::RemoteFileInfo> entries;

  // Returns a copy made under the lock, because jobs on several threads append to the list.
  std::vector<std::string> Ops() {
    std::lock_guard<std::mutex> l(mu_);
    return ops_;
  }
  // The highest number of uploads that were inside Upload at the same time, over all passes of the
  // test.
  int MaxRunning() const { return maxRunning_.load(); }

  model::HashMethod HashMethod() const override { return model::HashMethodSha1; }
  // An id missing from `entries` gets a 404, which is how a test presents an object that is gone
  // from the service.
  util::Result<model::RemoteFileInfo> GetFileInfo(int64_t id) override {
    std::lock_guard<std::mutex> l(mu_);
    if (auto it = entries.find(id); it != entries.end()) return it->second;
    return sdk::MakeHttpError(404, "404 Not Found");
  }
  util::Result<std::pair<model::RemoteFileInfo, model::FileVerboseInfo>> GetFileInfoVerbose(
      const model::RemotePath&) override {
    return util::Error("not scripted");
  }
  util::Result<model::RemoteFileInfo> GetFileInfoWithRelativePath(const model::RemotePath&,
                                                                  const model::Path&) override {
    return sdk::MakeHttpError(404, "404 Not Found");
  }
  util::Result<std::vector<model::RemoteFileInfo>> List(const util::Context&, int64_t,
                                                        fs::ProgressFunc) override {
    return std::vector<model::RemoteFileInfo>{};
  }
  util::Result<std::vector<model::RemoteFileInfo>> OrganizationFileList(const util::Context&,
                                                                        int64_t, int64_t) override {
    return std::vector<model::RemoteFileInfo>{};
  }
  util::Result<model::RemoteFileInfo> Mkdir(const model::RemotePath& parent,
                                            const std::string& name) override {
    std::string path = parent.AsPath().NewChild(name).String();
    if (auto err = record("mkdir " + path); !err.ok()) return err;
    return made(path, parent.FileID, model::FileTypeDirectory);
  }
  util::Result<model::RemoteFileInfo> Move(const model::RemotePath&, const model::RemotePath&,
                                           const std::string&) override {
    return util::Error("not scripted");
  }
  // Only logs the removal: the entry stays in `entries`, so GetFileInfo still finds it afterwards.
  util::Error Remove(const model::RemotePath& path) override {
    return record("remove " + path.AsPath().String());
  }
  // Neither reads the content nor compares the hash; the outcome depends only on the script.
  util::Result<model::RemoteFileInfo> Upload(const util::Context&, util::SeekableReader&, int64_t,
                                             const model::Hash&, const model::RemotePath& parent,
                                             const std::string& name,
                                             const fs::UploadCallbacks&) override {
    int now = ++running_;
    // Raises the peak without a lock. A failed exchange reloads m, and the loop ends once the
    // stored peak is at least `now`: if 4 is stored first, the upload that counted 3 leaves it
    // alone.
    for (int m = maxRunning_.load(); now > m && !maxRunning_.compare_exchange_weak(m, now);) {
    }
    // Sleeps between counting up and counting down, and outside mu_, so that overlapping uploads
    // show in the peak. Holding the lock here would make them run one by one.
    std::this_thread::sleep_for(uploadDelay);
    --running_;
    std::string path = parent.AsPath().NewChild(name).String();
    if (auto err = record("upload " + path); !err.ok()) return err;
    return made(path, parent.FileID, model::FileTypeFile);
  }
  util::Error Download(const util::Context&, const model::RemotePath&, int64_t, const std::string&,
                       fs::Translator, const fs::DownloadCallbacks&) override {
    return util::Error("not scripted");
  }
  util::Result<bool> HaveSufficientPermission(int64_t) override { return true; }
  util::Result<model::EncryptKeyPair> GetEncryptKeyPair() override {
    return util::Error("not scripted");
  }
  util::Result<model::EncryptKeyPair> DecryptKey(int64_t, const model::EncryptKeyPair&) override {
    return util::Error("not scripted");
  }
  util::Error BindFileWithEncryptKey(int64_t, const model::EncryptKeyPair&) override {
    return util::Error("not scripted");
  }
  std::shared_ptr<fs::RemoteFs> Clone() const override { return nullptr; }

 private:
  // Logs the operation before looking up its failure, so a refused operation appears in Ops() too.
  // The key must match exactly, such as "mkdir a"; an operation that isn't in `failures` succeeds.
  util::Error record(const std::string& op) {
    std::lock_guard<std::mutex> l(mu_);
    ops_.push_back(op);
    if (auto it = failures.find(op); it != failures.end()) return it->second;
    return {};
  }
  model::RemoteFileInfo made(const std::string& path, int64_t parent, model::FileType type) {
    model::RemoteFileInfo r;
    r.Path = P(path);
    r.FileType = type;
    // Ids count up from 1000, so the first object made in a test gets 1001, a number the tests
    // rely on.
    r.FileID = ++nextId_;
    r.ParentFileID = parent;
    r.ModTime = 1700000000;
    r.VersionID = type == model::FileTypeFile ? 1 : 0;
    return r;
  }

  std::mutex mu_;
  std::vector<std::string> ops_;
  std::atomic<int64_t> nextId_{1000};
  std::atomic<int> running_{0};
  std::atomic<int> maxRunning_{0};
};

// An engine that does nothing but remember that a rescan was asked for. The flag is atomic so that
// it may be set from a job's thread.
class NullEngine : public core::FolderEngine {
 public:
  void StartMerge(core::ChangedFiles) override {}
  void Stop() override {}
  bool IsBusy() override { return false; }
  void MarkNeedRescan() override { rescan = true; }
  bool NeedRescan() override { return rescan; }
  void AddSelfTouchedFile(const model::Path&) override {}
  bool IsSelfTouchedFile(const model::Path&) override { return false; }
  void RegisterStatusChangeHandle(StatusHandler) override {}
  void ConfirmDeletions() override {}
  std::atomic<bool> rescan{false};
};

// GoogleTest builds a new fixture for each test, so the directory, journal, service and event
// queue start fresh. Passes within one test share them, which is what the retry tests build on.
class PropagatorTest : public ::testing::Test {
 protected:
  static constexpr int64_t kRoot = 5;

  void SetUp() override {
    auto db = store::NewDb((dir.Path() / ".sync-u1.db").string());
    ASSERT_TRUE(db.ok()) << db.error().String();
    journal = std::shared_ptr<store::Db>(std::move(*db));
    // Ties the temporary directory to the remote folder "/r" with id kRoot, over the same journal
    // the tests read back.
    helper = std::make_shared<testsupport::TestHelper>(model::NewPath(dir.String()),
                                                       model::RemotePath(P("/r"), kRoot), journal);
  }

  // A new local file and the "new"/"up" item discovery would decide for it.
  model::FileSyncItem newUpload(const std::string& rel, int64_t parent = kRoot) {
    // The file is written before it is looked up, so the inode, size and time in the item agree
    // with the disk when the pass starts.
    std::filesystem::create_directories((dir.Path() / rel).parent_path());
    std::ofstream(dir.Path() / rel) << "content of " << rel;
    auto info = localFs->GetFileInfo(helper->GetLocalAbsPath(P(rel)));
    EXPECT_TRUE(info.ok());
    model::FileSyncItem i;
    i.FilePath = P(rel);
    i.Instruction = model::Instruction::New;
    i.Direction = model::Direction::Up;
    i.Inode = info->Inode;
    i.Size = info->Size;
    i.LocalModTime = info->ModTime;
    // A fixed value, not the digest of the content; the scripted upload ignores it.
    i.Hash = model::Hash(model::HashMethodSha1, "0123456789abcdef0123456789abcdef01234567");
    // Tests pass -1 when the parent directory is itself made in the same pass and has no id yet.
    i.ParentFileID = parent;
    return i;
  }
  model::FileSyncItem newDir(const std::string& rel, int64_t parent = kRoot) {
    // Does nothing if the directory exists, so newDir("a") may come after newUpload("a/b"), which
    // has already created "a".
    std::filesystem::create_directories(dir.Path() / rel);
    auto info = localFs->GetFileInfo(helper->GetLocalAbsPath(P(rel)));
    model::FileSyncItem i;
    i.FilePath = P(rel);
    i.FileType = model::FileTypeDirectory;
    i.Instruction = model::Instruction::New;
    i.Direction = model::Direction::Up;
    i.Inode = info->Inode;
    i.LocalModTime = info->ModTime;
    i.ParentFileID = parent;
    return i;
  }
  // Describes an object to be removed from the service; nothing is created on the local disk. The
  // matching remote entry is registered as well, so this must be called before the pass runs.
  model::FileSyncItem remoteDelete(const std::string& rel, int64_t id, model::FileType type) {
    model::FileSyncItem i;
    i.FilePath = P(rel);
    i.OriginPath = P(rel);
    i.FileType = type;
    i.Instruction = model::Instruction::Delete;
    i.Direction = model::Direction::Up;
    i.FileID = id;
    i.ParentFileID = kRoot;
    i.RemoteModTime = 1600000000;
    model::RemoteFileInfo r;
    r.Path = P("/r/" + rel);
    r.FileType = type;
    r.FileID = id;
    r.ParentFileID = kRoot;
    // The service reports the same time as the item carries, so the object looks unchanged since
    // the item was decided.
    r.ModTime = i.RemoteModTime;
    remote->entries[id] = r;
    return i;
  }

  // Carries out one pass and returns after it has ended, handing back the propagator so its
  // counters can be read. It takes localFs as it is at the time of the call, so a test can swap
  // that in beforehand. The propagator is given a pointer to the fixture's engine and must not
  // outlive the fixture.
  std::unique_ptr<propagatorImpl> run(model::FileSyncItemSlice items,
                                      util::Context ctx = util::Context::Background()) {
    PropagatorSettings settings;
    settings.job.dirLocks = false;
    auto p = std::make_unique<propagatorImpl>(
        std::move(items), PropagatorDeps{helper, localFs, remote, account, events, &engine},
        settings);
    p->Run(ctx);
    return p;
  }
  std::vector<std::string> fileMessages() {
    std::vector<std::string> out;
    // Empties the queue without waiting and drops events of other types, so a second call returns
    // only what was queued since. The type check must come first: std::get throws if the detail
    // holds another alternative.
    while (auto e = events->ReadFor(std::chrono::milliseconds(0))) {
      if (e->Type == core::EventTypeFileMessage) {
        out.push_back(std::get<core::MessageDetail>(e->Detail).Message);
      }
    }
    return out;
  }
  std::vector<std::string> dirty() {
    auto d = journal->GetAllDirtyRecords();
    EXPECT_TRUE(d.ok());
    // The set sorts the paths and merges repeats, so tests can compare with a fixed list whatever
    // order the jobs finished in.
    std::set<std::string> s;
    for (const auto& p : *d) s.insert(p.String());
    return {s.begin(), s.end()};
  }
  // For a path without a retry row, the result is a Job whose IsValid() is false.
  store::Job job(const std::string& path) {
    auto j = journal->GetJob(P(path));
    EXPECT_TRUE(j.ok());
    return *j;
  }
  // A failed lookup reads as "not blacklisted".
  bool blacklisted(const std::string& path) {
    auto b = journal->IsInBlacklist(P(path));
    return b.ok() && *b;
  }

  // Declared first and so destroyed last, after the fixture has let go of the journal whose
  // database lies inside it.
  testsupport::TempDir dir{"sync-propagator"};
  std::shared_ptr<store::Db> journal;
  std::shared_ptr<testsupport::TestHelper> helper;
  std::shared_ptr<fs::LocalFs> localFs = fs::NewLocalFs();
  std::shared_ptr<ScriptedRemoteFs> remote = std::make_shared<ScriptedRemoteFs>();
  std::shared_ptr<testsupport::TestAccount> account = std::make_shared<testsupport::TestAccount>();
  std::shared_ptr<core::EventQueue> events = core::NewEventQueue();
  NullEngine engine;
};

TEST_F(PropagatorTest, ParentsFirstWholeDirectoryRemovalsLastTheirContentsSkipped) {
  // The items are handed over in the wrong order on purpose, with children ahead of "a" and the
  // removal in front, so the expected order can only come from the job tree.
  model::FileSyncItemSlice items = {remoteDelete("c", 77, model::FileTypeDirectory),
                                    remoteDelete("c/d", 78, model::FileTypeFile),
                                    newUpload("a/b", -1), newDir("a")};
  auto p = run(items);
  // "c/d" causes no call of its own: removing "c" takes its contents along.
  EXPECT_EQ(remote->Ops(), (std::vector<std::string>{"mkdir a", "upload a/b", "remove c"}));
  EXPECT_EQ(p->TotalTaskNum(), 3) << "the skipped c/d is not counted";
  auto messages = fileMessages();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages.back(), "[ 3/3 ] 成功 -- c");
  // The upload was given -1 as its parent; 1001 is the id the service handed out for "mkdir a",
  // the first object made in this test.
  auto rec = journal->GetRecordByPath(P("a/b"));
  ASSERT_TRUE(rec.ok() && rec->IsValid());
  EXPECT_EQ(rec->ParentFileID, 1001) << "the parent id came from the parent's job";
  EXPECT_TRUE(engine.NeedRescan());
}

TEST_F(PropagatorTest, AFailedDirectoryLeavesItsContentsUnstartedAndRemembered) {
  remote->failures["mkdir a"] = sdk::MakeServiceError(500001, "refused");
  auto p = run({newDir("a"), newUpload("a/b", -1), newUpload("c")});
  auto ops = remote->Ops();
  // "a" and "c" are siblings and may reach the service in either order, so the log is sorted
  // before comparing.
  std::sort(ops.begin(), ops.end());
  EXPECT_EQ(ops, (std::vector<std::string>{"mkdir a", "upload c"}));
  EXPECT_EQ(dirty(), (std::vector<std::string>{"a", "a/b"}));
  EXPECT_EQ(job("a").TryCount, 1);
  // "a/b" is marked dirty for a later pass but was never tried, so no attempt is counted against
  // it.
  EXPECT_FALSE(job("a/b").IsValid());
  auto messages = fileMessages();
  // Siblings run side by side: "a" is the first or the second to finish.
  auto failedA = [](const std::string& m) {
    return m == "[ 1/3 ] 失败 -- a" || m == "[ 2/3 ] 失败 -- a";
  };
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(), failedA), 1)
      << ::testing::PrintToString(messages);
  // The failed "a" and the uploaded "c" both count as finished; "a/b" does not.
  EXPECT_EQ(p->FinishTaskNum(), 2);
}

TEST_F(PropagatorTest, AtMostEightJobsRunAtOnce) {
  // Without a delay an upload could end before the next one begins, and the peak might stay at 1.
  remote->uploadDelay = std::chrono::milliseconds(40);
  model::FileSyncItemSlice items;
  for (int i = 0; i < 20; ++i) items.push_back(newUpload("f" + std::to_string(i)));
  run(items);
  EXPECT_EQ(remote->Ops().size(), 20u);
  // Eight is a firm upper limit, but reaching it depends on how the threads are scheduled, so the
  // lower check asks only for an overlap of two.
  EXPECT_LE(remote->MaxRunning(), 8);
  EXPECT_GE(remote->MaxRunning(), 2) << "siblings run side by side";
}

TEST_F(PropagatorTest, APassOfOnlyUnchangedDirectoriesReportsNothing) {
  // Instruction and Direction keep their defaults: the directory is part of the tree but has
  // nothing to be done.
  model::FileSyncItem none;
  none.FilePath = P("x");
  none.FileType = model::FileTypeDirectory;
  none.FileID = 9;
  auto p = run({none});
  EXPECT_EQ(p->TotalTaskNum(), 0);
  EXPECT_TRUE(fileMessages().empty());
  EXPECT_TRUE(remote->Ops().empty());
}

TEST_F(PropagatorTest, AStoppedPassStartsNothingAndRemembersEveryItem) {
  util::Context ctx = util::Context::Background().WithCancel();
  // Cancelled before Run is called, so no job gets a chance to start.
  ctx.Cancel();
  run({newDir("a"), newUpload("a/b", -1), newUpload("c")}, ctx);
  EXPECT_TRUE(remote->Ops().empty());
  // Each item is marked dirty, the child "a/b" as well as its parent, so a later pass can pick
  // them all up.
  EXPECT_EQ(dirty(), (std::vector<std::string>{"a", "a/b", "c"}));
  EXPECT_FALSE(job("c").IsValid()) << "nothing counted as a failure";
}

TEST_F(PropagatorTest, RetryRowsAndTheBlacklist) {
  // One kind of failure and what the journal should hold after so many passes. Service errors are
  // counted up to the third, which replaces the retry row with a blacklist entry; a permission
  // error does so at once; network errors go on counting without ever getting there in four
  // passes.
  struct Case {
    const char* name;
    util::Error err;
    int passes;
    int tryCount;  // after the passes; 0: no row
    bool black;
  };
  const Case cases[] = {
      {"service error, twice", sdk::MakeServiceError(500001, "refused"), 2, 2, false},
      {"service error, three times", sdk::MakeServiceError(500001, "refused"), 3, 0, true},
      {"permission, once", sdk::MakeServiceError(403401, "no"), 1, 0, true},
      {"network, four times",
       sdk::MakeNetworkError("cut", util::ErrnoError("recv", ECONNRESET), ECONNRESET), 4, 4, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case has a file of its own, because the journal and the scripted failures carry over
    // from one case to the next.
    std::string name = "f" + std::to_string(n++);
    remote->failures["upload " + name] = c.err;
    auto item = newUpload(name);
    // The same item is run again each time, so the count grows for one path and one instruction.
    for (int i = 0; i < c.passes; ++i) run({item});
    EXPECT_EQ(job(name).IsValid() ? job(name).TryCount : 0, c.tryCount) << c.name;
    EXPECT_EQ(blacklisted(name), c.black) << c.name;
    if (c.black) {
      auto page = journal->GetBlackList(0, 100);
      ASSERT_TRUE(page.ok());
      for (const auto& row : page->Rows) {
        // Blacklist rows of earlier cases are still there, so only the row for this file is
        // compared.
        if (row.Path == name) {
          EXPECT_EQ(row.Note, c.err.String()) << c.name;
        }
      }
    }
  }
}

TEST_F(PropagatorTest, ARetryRowCountsOneInstructionAndGoesWithSuccess) {
  // The stored row already counts two tries, but for "update". Were the count carried over, this
  // failure would be the third and blacklist the path; since the item's instruction is New, it
  // starts again at 1.
  ASSERT_TRUE(journal->SetJob({"f", "update", 2, "old", 1}).ok());
  remote->failures["upload f"] = sdk::MakeServiceError(500001, "refused");
  auto item = newUpload("f");
  run({item});
  EXPECT_EQ(job("f").TryCount, 1) << "another instruction starts counting again";
  EXPECT_FALSE(blacklisted("f"));

  // Puts the path on the blacklist by hand, so the successful pass below has both a retry row and
  // a blacklist entry to clear.
  ASSERT_TRUE(journal->SetBlacklist({"f", "earlier", 1}).ok());
  remote->failures.clear();
  run({item});
  EXPECT_FALSE(job("f").IsValid());
  EXPECT_FALSE(blacklisted("f"));
  EXPECT_EQ(dirty(), (std::vector<std::string>{"f"})) << "the failed pass's mark stays pending";
}

// Puts a pipe in place of `target` the moment the file is opened: after every earlier look at it,
// as when another program swaps it in during the pass.
class PipeSwappingFs final : public testsupport::FaultyLocalFs {
 public:
  PipeSwappingFs(std::shared_ptr<fs::LocalFs> real, model::Path target)
      : FaultyLocalFs(std::move(real)), target_(std::move(target)) {}
  // Both ways of opening a file swap first and then go on to the wrapped file system, so it
  // doesn't matter which one the upload job uses.
  util::Result<platform::File> OpenFile(const model::Path& p, int flags, uint32_t perm) override {
    swap(p);
    return FaultyLocalFs::OpenFile(p, flags, perm);
  }
  util::Result<fs::LocalSource> OpenRegularFile(const model::Path& p) override {
    swap(p);
    return FaultyLocalFs::OpenRegularFile(p);
  }

 private:
  void swap(const model::Path& p) {
    // Other paths pass through untouched. The target must be the absolute path, as that is what
    // the openers are given.
    if (p != target_) return;
    // mkfifo fails with EEXIST if the name is taken, so the file has to go first. This also holds
    // for a second opening, which replaces the pipe by a new one.
    std::filesystem::remove(p.String());
    EXPECT_EQ(::mkfifo(p.String().c_str(), 0600), 0);
  }
  const model::Path target_;
};

TEST_F(PropagatorTest, APipeSwappedInBeforeAnUploadIsNeitherWaitedOnNorSent) {
  auto item = newUpload("f");
  const model::Path abs = helper->GetLocalAbsPath(P("f"));
  // Wraps the real file system once the item has been built from a regular file. It has to happen
  // before run(), which passes on the current localFs.
  localFs = std::make_shared<PipeSwappingFs>(localFs, abs);
  // A pipe without a writer must not hold the job: the pass ends at once.
  auto pass = std::async(std::launch::async, [&] { run({item}); });
  if (pass.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // Opening the write end releases a reader that is blocked in open. With O_NONBLOCK this call
    // itself can't block: if no reader is there it fails with ENXIO, hence the check on fd.
    int fd = ::open(abs.String().c_str(), O_WRONLY | O_NONBLOCK);  // lets the job go on
    if (fd >= 0) ::close(fd);
    // The pass uses this test's locals by reference, so it must have ended before FAIL returns
    // from the function.
    pass.wait();
    FAIL() << "the upload waited on the pipe";
  }
  // rfind with position 0 returns 0 only if the text starts with "upload", so this rejects any
  // upload that reached the service.
  for (const auto& op : remote->Ops()) EXPECT_NE(op.rfind("upload", 0), 0u) << op;
  EXPECT_EQ(dirty(), (std::vector<std::string>{"f"})) << "the path is looked at again";
}

TEST(ConflictNameTest, NamesKeepTheExtensionAndUseTheModifierColon) {
  // The suffix is expected in local time, so the zone is pinned to UTC. The setting applies to the
  // whole process and stays in place after this test.
  setenv("TZ", "UTC", 1);
  tzset();
  auto when = std::chrono::system_clock::from_time_t(1588325400);  // 2020-05-01 09:30:00 UTC
  std::string suffix = ConflictSuffix(when);
  // The literal is split after each \x89 because a hex escape takes in all hex digits that follow:
  // "\x8930" would be read as one escape. The three bytes are U+A789, a letter that looks like a
  // colon.
  EXPECT_EQ(suffix,
            "( 文件冲突 2020-05-01 09\xEA\x9E\x89"
            "30\xEA\x9E\x89"
            "00 )");
  struct Case {
    const char* name;
    bool dir;
    int counter;
    std::string want;
  };
  // The suffix goes before the last dot, so "a.tar.gz" keeps only ".gz" behind it. A leading dot,
  // as in ".profile", starts no extension, and a directory name is never split. Counter 1 adds
  // nothing; 2 puts " (2)" between the suffix and the extension.
  const Case cases[] = {
      {"notes.txt", false, 1, "notes" + suffix + ".txt"},
      {"report.docx", false, 1, "report" + suffix + ".docx"},
      {"a.tar.gz", false, 1, "a.tar" + suffix + ".gz"},
      {".profile", false, 1, ".profile" + suffix},
      {"Makefile", false, 1, "Makefile" + suffix},
      {"photos.2020", true, 1, "photos.2020" + suffix},
      {"notes.txt", false, 2, "notes" + suffix + " (2).txt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConflictName(c.name, c.dir, suffix, c.counter), c.want) << c.name;
  }
}

}  // namespace
}  // namespace syncagent::sync
