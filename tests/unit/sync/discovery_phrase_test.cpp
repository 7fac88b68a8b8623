// The discovery phase's notebook: which paths count as possibly changed, the delete items and
// their withdrawal, the byte totals, the rename maps, its events, and what an early end leaves
// dirty.
#include "sync/discovery_phrase.h"

#include <gtest/gtest.h>

#include "core/events.h"
#include "core/sync_errors.h"
#include "support/sync_doubles.h"
#include "support/temp_dir.h"

namespace syncagent::sync {
namespace {

model::Path P(const char* s) { return model::NewPath(s); }

// Gives the tests a private temp folder with a real journal file in it, a helper that shares that
// journal, and one event queue. The phrase under test is built inside the test body, so a test can
// choose the changed paths and the context.
class PhraseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = store::NewDb((dir.Path() / ".sync-u1.db").string());
    // A fatal failure here leaves SetUp early, and gtest then skips the test body, so no test runs
    // with a null journal.
    ASSERT_TRUE(db.ok()) << db.error().String();
    // The opened database is moved out of the result into shared ownership, because the fixture
    // and the helper both hold it. After this line `db` must not be used for access.
    journal = std::shared_ptr<store::Db>(std::move(*db));
    helper = std::make_shared<testsupport::TestHelper>(model::NewPath(dir.String()),
                                                       model::RemotePath(P("/r"), 5), journal);
  }
  // Hands the phrase the fixture's own helper and queue, so a test can look at the helper, the
  // queue and the journal afterwards to see what the phrase did. The default context is one that
  // no test cancels.
  std::unique_ptr<DiscoveryPhrase> phrase(core::ChangedFiles changed,
                                          util::Context ctx = util::Context::Background()) {
    return NewDiscoveryPhrase(ctx, std::move(changed), helper, queue);
  }
  // Fills just the five fields these tests depend on; the rest keep their defaults. It must stay
  // static, because a lambda without captures calls it in one of the tests below.
  static model::FileSyncItem item(const char* path, const model::Instruction& ins,
                                  const model::Direction& dir, int64_t size,
                                  model::FileType type = model::FileTypeFile) {
    model::FileSyncItem i;
    i.FilePath = P(path);
    i.Instruction = ins;
    i.Direction = dir;
    i.Size = size;
    i.FileType = type;
    return i;
  }

  // Declared first so that it is destroyed last: the journal file lives in this folder, and the
  // members holding the database go before it.
  testsupport::TempDir dir{"sync-phrase"};
  std::shared_ptr<store::Db> journal;
  std::shared_ptr<testsupport::TestHelper> helper;
  std::shared_ptr<core::EventQueue> queue = core::NewEventQueue();
};

TEST_F(PhraseTest, MayBeInChanged) {
  // Without changes (a timed pass) not even the root is on the path of one.
  auto empty = phrase({});
  EXPECT_FALSE(empty->MayBeInChanged(P("")));
  EXPECT_FALSE(empty->MayBeInChanged(P("a")));

  // The second entry ends in a marker name, and the effect checked here is that its directory "d"
  // counts as possibly changed.
  auto p = phrase({P("a/b/x"), P("d/_FAKE_FILE_")});
  // A match covers the ancestors of a changed path up to the root, the path itself, and what lies
  // below it.
  for (const char* yes : {"", "a", "a/b", "a/b/x", "a/b/x/deeper", "d"}) {
    EXPECT_TRUE(p->MayBeInChanged(P(yes))) << yes;
  }
  // "a.b", "a/bb" and "d2" begin with the same characters as matching paths but are other names,
  // so comparison has to go by whole path components.
  for (const char* no : {"c", "a/c", "a/b/y", "a.b", "a/bb", "d2"}) {
    EXPECT_FALSE(p->MayBeInChanged(P(no))) << no;
  }
}

TEST_F(PhraseTest, DeleteItemsAreKeptByPathAndWithdrawnWithTheirSubtree) {
  auto p = phrase({});
  p->AddSyncItem(item("a", model::Instruction::Delete, model::Direction::Up, 10));
  p->AddSyncItem(
      item("a", model::Instruction::Delete, model::Direction::Down, 20));  // replaces the first
  p->AddSyncItem(item("a/b", model::Instruction::Delete, model::Direction::Up, 1));
  p->AddSyncItem(item("a/b/c", model::Instruction::Delete, model::Direction::Up, 1));
  p->AddSyncItem(item("a.b", model::Instruction::Delete, model::Direction::Up, 1));
  p->AddSyncItem(item("x", model::Instruction::New, model::Direction::Up, 5));
  auto items = p->GetSyncItems();
  // Six adds give five items, because the second delete of "a" took the place of the first.
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[0].FilePath, P("x"));  // non-deletes first, in decision order
  // Counts "a", "a/b" and "a/b/c". "a.b" must survive: in plain byte order it sorts between "a"
  // and "a/b", since '.' comes before '/', so a scan by string prefix or a contiguous range would
  // get it wrong.
  EXPECT_EQ(p->RemoveDeletedSyncItem(P("a")), 3);
  items = p->GetSyncItems();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1].FilePath, P("a.b"));
  EXPECT_EQ(p->RemoveDeletedSyncItem(P("nothing")), 0);
}

TEST_F(PhraseTest, ItemsAMoveMayReplaceAreWithdrawnWithEverythingBelowThem) {
  auto p = phrase({});
  p->AddSyncItem(item("keep", model::Instruction::New, model::Direction::Up, 1));
  // "d" was decided while missing locally; below it, what its walker decided.
  p->AddSyncItem(
      item("d", model::Instruction::New, model::Direction::Down, 0, model::FileTypeDirectory),
      P("d"));
  // The second argument names the root under which the item was decided, here the directory "d"
  // rather than the item's own path. Withdrawing that root takes the item along.
  p->AddSyncItem(item("d/x", model::Instruction::New, model::Direction::Down, 1), P("d"));
  p->AddSyncItem(item("e", model::Instruction::Update, model::Direction::Up, 1), P("e"));
  EXPECT_EQ(p->GetSyncItems().size(), 4u);
  EXPECT_FALSE(p->IsWithdrawn(P("d")));
  // A move of "d" found later takes their place.
  EXPECT_EQ(p->RemoveDeletedSyncItem(P("d")), 2);
  EXPECT_TRUE(p->IsWithdrawn(P("d")));
  EXPECT_FALSE(p->IsWithdrawn(P("e")));
  // The root is already withdrawn, so an item arriving late under it is dropped, as the final list
  // shows.
  p->AddSyncItem(item("d/late", model::Instruction::New, model::Direction::Down, 1), P("d"));
  std::vector<std::string> left;
  for (const auto& i : p->GetSyncItems()) left.push_back(i.FilePath.String());
  EXPECT_EQ(left, (std::vector<std::string>{"keep", "e"}));
}

TEST_F(PhraseTest, AMoveWithdrawsItsOwnItemBelowAnotherRootAndWhatComesAfterItsSource) {
  auto p = phrase({});
  auto dir = [](const char* path) {
    return item(path, model::Instruction::New, model::Direction::Down, 0, model::FileTypeDirectory);
  };
  // "d/u" was decided while missing locally; "d/u/r" and "d/v" below it by its walker.
  p->AddSyncItem(dir("d/u"), P("d/u"));
  p->AddSyncItem(item("d/u/r", model::Instruction::New, model::Direction::Down, 1), P("d/u"));
  p->AddSyncItem(item("d/u/s", model::Instruction::New, model::Direction::Down, 1), P("d/u"));
  // A move of "d/u/r" alone: its own item goes, the rest of its root stays.
  EXPECT_EQ(p->RemoveDeletedSyncItem(P("d/u/r")), 1);
  EXPECT_FALSE(p->IsWithdrawn(P("d/u")));
  // A move found before what is decided at its source: those decisions come too late.
  EXPECT_EQ(p->RemoveDeletedSyncItem(P("g")), 0);
  p->AddSyncItem(dir("g"), P("g"));
  p->AddSyncItem(item("g/x", model::Instruction::New, model::Direction::Down, 1), P("g"));
  EXPECT_TRUE(p->IsWithdrawn(P("g")));
  // A move that is its own root withdraws what was decided at its source, and is kept.
  EXPECT_EQ(p->RemoveDeletedSyncItem(P("m")), 0);
  auto move = item("m", model::Instruction::Rename, model::Direction::Up, 0);
  move.RenameTarget = P("M");
  // Path and root are both the withdrawn "m", yet the item stays because it is the move itself.
  // Dropping by root alone would lose the rename.
  p->AddSyncItem(move, P("m"));
  std::vector<std::string> left;
  for (const auto& i : p->GetSyncItems()) left.push_back(i.FilePath.String());
  EXPECT_EQ(left, (std::vector<std::string>{"d/u", "d/u/s", "m"}));
}

TEST_F(PhraseTest, ByteTotalsCountTransfersOfFilesPerDirection) {
  auto p = phrase({});
  p->AddSyncItem(item("up1", model::Instruction::New, model::Direction::Up, 100));
  p->AddSyncItem(item("up2", model::Instruction::Update, model::Direction::Up, 50));
  p->AddSyncItem(item("gone", model::Instruction::Delete, model::Direction::Up, 30));
  p->AddSyncItem(
      item("dir", model::Instruction::New, model::Direction::Up, 4096, model::FileTypeDirectory));
  p->AddSyncItem(item("meta", model::Instruction::UpdateMetadata, model::Direction::Up, 1000));
  p->AddSyncItem(item("down1", model::Instruction::New, model::Direction::Down, 7));
  p->AddSyncItem(item("ren", model::Instruction::Rename, model::Direction::Down, 99));
  // 100 + 50 for the new and updated files, less 30 for the deleted one, is 120. The directory's
  // 4096 and the metadata change's 1000 do not count.
  EXPECT_EQ(p->TotalUploadSize(), 120);
  // The rename's 99 bytes are left out, so just the new file's 7 remain.
  EXPECT_EQ(p->TotalDownloadSize(), 7);
}

TEST_F(PhraseTest, RenameMapsCoverDescendants) {
  auto p = phrase({});
  p->AddLocalRename(P("old"), P("new"));
  p->AddRemoteRename(P("r1"), P("r2"));
  EXPECT_TRUE(p->IsLocalRenamed(P("old")));
  EXPECT_TRUE(p->IsLocalRenamed(P("old/x/y")));
  // "older" shares the letters of "old" but is not below it, so it must not match.
  EXPECT_FALSE(p->IsLocalRenamed(P("older")));
  EXPECT_FALSE(p->IsLocalRenamed(P("r1")));
  EXPECT_TRUE(p->IsRemoteRenamed(P("r1/z")));
  // Paths meant for the remote side go through the local renames, and paths meant for the local
  // side through the remote ones. The two maps stay separate, which is why "old/x" comes back
  // unchanged from the local adjustment below.
  EXPECT_EQ(p->AdjustRenameForRemote(P("old/x")), P("new/x"));
  EXPECT_EQ(p->AdjustRenameForLocal(P("r1/z")), P("r2/z"));
  EXPECT_EQ(p->AdjustRenameForLocal(P("old/x")), P("old/x"));
}

TEST_F(PhraseTest, RecordedItemsAreAnnouncedAndToldToTheFolder) {
  auto p = phrase({});
  p->AddSyncItem(item("a.txt", model::Instruction::New, model::Direction::Up, 1));
  p->HashProgressOfSyncItem(P("a.txt"), 40);
  // Events are read in the order they were sent, with a bounded wait, so a missing one fails the
  // test instead of hanging it.
  auto e1 = queue->ReadFor(std::chrono::milliseconds(100));
  ASSERT_TRUE(e1.has_value());
  EXPECT_EQ(e1->Type, core::EventTypeScanFileMessage);
  EXPECT_EQ(std::get<core::MessageDetail>(e1->Detail).Message, "[ 1 ] a.txt");
  EXPECT_EQ(std::get<core::MessageDetail>(e1->Detail).LocalRootPath, dir.String());
  auto e2 = queue->ReadFor(std::chrono::milliseconds(100));
  ASSERT_TRUE(e2.has_value());
  EXPECT_EQ(e2->Type, core::EventTypeHashFileMessage);
  EXPECT_NE(std::get<core::MessageDetail>(e2->Detail).Message.find("a.txt"), std::string::npos);
  EXPECT_NE(std::get<core::MessageDetail>(e2->Detail).Message.find("40%"), std::string::npos);
  // The path appears once: the hash progress report sends an event but does not announce the item
  // to the helper again.
  EXPECT_EQ(helper->Discovered(), std::vector<model::Path>{P("a.txt")});
}

// A walker that only counts its runs.
class CountingWalker : public Discovery {
 public:
  // The counter is borrowed, so it must still exist whenever the walker runs. The callback is
  // optional.
  CountingWalker(model::Path path, int* runs, std::function<void()> onRun = nullptr)
      : path_(std::move(path)), runs_(runs), onRun_(std::move(onRun)) {}
  void Walk() override {
    ++*runs_;
    // Calling an empty std::function throws, so walkers built without a callback need this check.
    if (onRun_) onRun_();
  }
  const model::Path& LocalPath() const override { return path_; }

 private:
  model::Path path_;
  int* runs_;
  std::function<void()> onRun_;
};

TEST_F(PhraseTest, AnEarlyEndMarksTheChangedPathsAndQueuedDirectoriesDirty) {
  util::Context ctx = util::Context::Background().WithCancel();
  auto p = phrase({P("docs/a.txt"), P("pics/_FAKE_FILE_")}, ctx);
  int runs = 0;
  // The context is cancelled from inside the first walk, so the phase ends with the "music" walker
  // still queued.
  p->AddDiscoveryJob(std::make_unique<CountingWalker>(P(""), &runs, [&] { ctx.Cancel(); }));
  p->AddDiscoveryJob(std::make_unique<CountingWalker>(P("music"), &runs));
  p->Start();
  EXPECT_EQ(runs, 1);
  auto dirty = journal->GetAllDirtyRecords();
  ASSERT_TRUE(dirty.ok());
  std::set<model::Path> got(dirty->begin(), dirty->end());
  // The changed file is marked as itself, the marker entry as its directory "pics", and the walker
  // that never ran by its path. The root, whose walker did run, is not marked.
  EXPECT_EQ(got, (std::set<model::Path>{P("docs/a.txt"), P("pics"), P("music")}));
}

TEST_F(PhraseTest, AStoppingErrorAbortsThePhase) {
  auto p = phrase({});
  int runs = 0;
  p->AddDiscoveryJob(std::make_unique<CountingWalker>(P(""), &runs, [&] {
    // An ordinary error is passed on but lets the phase continue; the deleted local root reported
    // next is what stops it, so the "next" walker never runs.
    p->ReportError(util::Error("a passing failure"));
    EXPECT_FALSE(p->Aborted());
    p->ReportError(core::ErrLocalRootDeleted);
  }));
  p->AddDiscoveryJob(std::make_unique<CountingWalker>(P("next"), &runs));
  p->Start();
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(p->Aborted());
  // Both errors reach the helper, the passing one as well as the one that aborts.
  EXPECT_EQ(helper->Errors().size(), 2u);
}

}  // namespace
}  // namespace syncagent::sync
