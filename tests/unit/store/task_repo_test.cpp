/*
 * Takes a TaskRepo on a temporary file through the life of transfer tasks: rows are created,
 * handed out by GetOneTask, ended by TaskSuccess or TaskFail, and pruned by TryDeleteTask. Rows
 * form a tree through ParentId; a child is handed out only once its parent has succeeded, and a
 * finished parent stays as long as something below it waits or runs. Results are read back through
 * the repository, or through RawQuery's separate connection where the stored rows themselves
 * matter. Further tests cover deletion by path, resume records, sessions, and closing and
 * reopening a file, and the last one turns a Task into a TaskItem.
 */
#include "store/task_repo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "store/task_item.h"
#include "unit/store/store_fixture.h"

namespace syncagent::store {
namespace {

class TaskRepoTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    auto repo = NewTaskRepo(PathOf("file_transfer_1.db"));
    ASSERT_TRUE(repo.ok()) << repo.error().String();
    repo_ = std::move(*repo);
  }
  // Closes the file while its directory still exists, since temp_ is destroyed only with the
  // fixture. Tests that close the repository themselves come here too, so a repeated CloseDb must
  // do nothing.
  void TearDown() override {
    repo_->CloseDb();
    TempDirTest::TearDown();
  }

  // Returns the id of the new row. On failure it marks the test as failed and returns 0, which as
  // a parent id means a row at the top. The empty path of a root has no last part, so its name is
  // left empty as well.
  int64_t add(int64_t parent, const std::string& path, const TaskStatus& status,
              model::FileType type = model::FileTypeFile) {
    Task t;
    t.ParentId = parent;
    t.Path = path;
    t.Name = path.empty() ? "" : model::NewPath(path).GetFileName().String();
    t.FileType = type;
    t.Status = status;
    auto r = repo_->CreateTask(t);
    EXPECT_TRUE(r.ok()) << r.error().String();
    return r.ok() ? r->Id : 0;
  }
  // The root is stored as already successful, which is what lets GetOneTask hand out its children
  // at once.
  int64_t root() { return add(0, "", TaskStatusSuccess, model::FileTypeDirectory); }
  // Reads through a second connection, so it sees what has been committed to the file. Being a
  // set, it would hide two rows with the same path; the tests that use it give each row its own.
  std::set<std::string> paths() {
    std::set<std::string> out;
    for (auto& p : testing::RawQuery(repo_->GetDbPath(), "SELECT path FROM task")) out.insert(p);
    return out;
  }

  std::unique_ptr<TaskRepo> repo_;
};

TEST_F(TaskRepoTest, CreateReadAndReplaceKeepEveryColumn) {
  // Nearly every field has a value of its own, so two columns swapped on writing or reading would
  // show. The inode, 2^47 + 5, does not fit in 32 bits, and the two nanosecond times differ by
  // one.
  Task t{.ParentId = 7,
         .SessionId = 3,
         .Path = "C:/x/y.bin",
         .Name = "y.bin",
         .Size = 99,
         .FileType = model::FileTypeFile,
         .Hash = "abc",
         .Inode = (1ull << 47) + 5,
         .LocalModTime = 11,
         .LocalModTimeNs = 11'000'000'001,
         .LocalChangeTimeNs = 11'000'000'002,
         .FileID = 12,
         .VersionID = 13,
         .RemoteModTime = 14,
         .Encrypt = true,
         .KeyId = "k1",
         .EncryptionKey = "cipher",
         .Instruction = model::Instruction::New,
         .Direction = model::Direction::Up,
         .AutoRename = true,
         .Status = TaskStatusWait,
         .Msg = "m"};
  auto created = repo_->CreateTask(t);
  ASSERT_TRUE(created.ok());
  ASSERT_GT(created->Id, 0);
  // t went in without an id and the database chose one, so it is copied before the whole structs
  // are compared. From here on t names an existing row, which the second CreateTask overwrites.
  t.Id = created->Id;
  EXPECT_EQ(*created, t);
  auto read = repo_->GetTaskById(t.Id);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, t);

  t.Name = "renamed";
  ASSERT_TRUE(repo_->CreateTask(t).ok());  // same id: replaces
  EXPECT_EQ(repo_->GetTaskCount(), 1);
  EXPECT_EQ(repo_->GetTaskById(t.Id)->Name, "renamed");

  // An unknown id is no error: the result is ok and holds a task whose IsValid is false, so a
  // caller has to check both.
  auto missing = repo_->GetTaskById(12345);
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->IsValid());
}

TEST_F(TaskRepoTest, StoredTextsReadBackAndUnknownOnesReadAsNone) {
  Task t{.Path = "a",
         .Name = "a",
         .Instruction = model::Instruction::UpdateMetadata,
         .Direction = model::Direction::Down,
         .Status = TaskStatusWait};
  auto made = repo_->CreateTask(t);
  ASSERT_TRUE(made.ok());
  const std::string id = std::to_string(made->Id);
  // Read raw, because a round trip through the repository would still pass if the words were
  // changed, while files already written would hold the old ones.
  EXPECT_EQ(
      testing::RawQuery(repo_->GetDbPath(), "SELECT instruction || ',' || direction FROM task"),
      std::vector<std::string>{"update-metadata,down"});
  struct Case {
    const char* instruction;
    const char* direction;
    model::Instruction wantInstruction;
    model::Direction wantDirection;
  };
  // An unreadable instruction also drops the direction: such a row fails its task.
  for (const Case& c : {Case{"new", "sideways", model::Instruction::New, model::Direction::None},
                        Case{"bogus", "up", model::Instruction::None, model::Direction::None},
                        Case{"", "", model::Instruction::None, model::Direction::None}}) {
    // Written around the repository, since CreateTask takes enum values and could not store words
    // such as "sideways". Reading them must still succeed, with None in place of the unknown word.
    testing::RawExec(repo_->GetDbPath(), std::string("UPDATE task SET instruction='") +
                                             c.instruction + "', direction='" + c.direction +
                                             "' WHERE id=" + id);
    auto read = repo_->GetTaskById(made->Id);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read->Instruction, c.wantInstruction) << c.instruction;
    EXPECT_EQ(read->Direction, c.wantDirection) << c.direction;
  }
}

TEST_F(TaskRepoTest, GetOneTaskReleasesChildrenOnlyAfterTheirParentSucceeded) {
  int64_t r = root();
  int64_t dir = add(r, "d", TaskStatusWait, model::FileTypeDirectory);
  int64_t child = add(dir, "d/f", TaskStatusWait);
  add(99999, "orphan", TaskStatusWait);  // parent row missing: never taken

  // d and d/f both wait, but only d has a parent that has succeeded.
  Task first = repo_->GetOneTask();
  EXPECT_EQ(first.Id, dir);  // the child of the root at once
  EXPECT_EQ(first.Status, TaskStatusRunning);
  EXPECT_EQ(repo_->GetTaskById(dir)->Status, TaskStatusRunning);
  // d is running, which is not enough to release d/f, and the orphan has no parent row. With
  // nothing to take, GetOneTask returns an invalid task.
  EXPECT_FALSE(repo_->GetOneTask().IsValid());  // d/f waits for d

  // TaskSuccess does two things seen below: it stores DestFileId as the FileID of the row, and its
  // new status frees d/f.
  ASSERT_TRUE(repo_->TaskSuccess(dir, {.DestFileId = 55}).ok());
  EXPECT_EQ(repo_->GetTaskById(dir)->FileID, 55);
  EXPECT_EQ(repo_->GetOneTask().Id, child);
  EXPECT_FALSE(repo_->GetOneTask().IsValid());
}

TEST_F(TaskRepoTest, GetOneTaskTakesEachRowOnceAcrossThreads) {
  int64_t r = root();
  constexpr int kRows = 200;
  // All rows exist before the first worker starts; otherwise a worker could find the table empty
  // for a moment and stop early.
  for (int i = 0; i < kRows; ++i) add(r, "f" + std::to_string(i), TaskStatusWait);

  // Guards only the vector. The calls of GetOneTask overlap freely, so finding a waiting row and
  // marking it as running must be one indivisible step in the repository.
  std::mutex mu;
  std::vector<int64_t> taken;
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&] {
      for (Task t = repo_->GetOneTask(); t.IsValid(); t = repo_->GetOneTask()) {
        std::lock_guard lock(mu);
        taken.push_back(t.Id);
      }
    });
  }
  for (auto& w : workers) w.join();
  std::set<int64_t> unique(taken.begin(), taken.end());
  // A row taken twice would leave more entries in taken than in unique, and a row never taken
  // would make unique smaller than 200, so both counts are needed.
  EXPECT_EQ(taken.size(), static_cast<size_t>(kRows));
  EXPECT_EQ(unique.size(), static_cast<size_t>(kRows));
}

TEST_F(TaskRepoTest, ClearRunningStatusReturnsRowsToWait) {
  int64_t r = root();
  int64_t a = add(r, "a", TaskStatusWait);
  int64_t b = add(r, "b", TaskStatusWait);
  int64_t c = add(r, "c", TaskStatusFail);
  // Two calls take the two waiting rows, so a and b are both running whichever came first. The
  // failed c is not handed out.
  repo_->GetOneTask();
  repo_->GetOneTask();
  ASSERT_TRUE(repo_->ClearRunningStatusOfAllTask().ok());
  EXPECT_EQ(repo_->GetTaskById(a)->Status, TaskStatusWait);
  EXPECT_EQ(repo_->GetTaskById(b)->Status, TaskStatusWait);
  EXPECT_EQ(repo_->GetTaskById(c)->Status, TaskStatusFail);
  // The call for one id goes further than the one for all: it puts a failed row back to wait too,
  // where the other left c alone.
  ASSERT_TRUE(repo_->ClearRunningStatusOfTaskById(c).ok());
  EXPECT_EQ(repo_->GetTaskById(c)->Status, TaskStatusWait);
}

TEST_F(TaskRepoTest, TryDeleteTaskPrunesFinishedRows) {
  struct Case {
    std::string name;
    TaskStatus extraChild;  // status of a second file under the directory, "" for none
    int64_t wantDeleted;
    std::set<std::string> wantLeft;
  };
  // The tree is the root over d over d/f, all successful, so one call removes 3 rows. A waiting
  // d/g holds d and the root, and only d/f goes. A failed d/g holds nothing: again 3 rows go, and
  // d/g stays without a parent row.
  const std::vector<Case> cases = {
      {"whole finished tree at once", "", 3, {}},
      // A busy descendant keeps every row above it: only the finished file goes.
      {"a waiting sibling keeps its ancestors", TaskStatusWait, 1, {"", "d", "d/g"}},
      {"a running sibling keeps its ancestors", TaskStatusRunning, 1, {"", "d", "d/g"}},
      {"a failed sibling does not", TaskStatusFail, 3, {"d/g"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one file, so each has to start from an empty table.
    ASSERT_TRUE(repo_->DeleteAllTask().ok());
    int64_t r = root();
    int64_t d = add(r, "d", TaskStatusSuccess, model::FileTypeDirectory);
    add(d, "d/f", TaskStatusSuccess);
    if (!c.extraChild.empty()) add(d, "d/g", c.extraChild);
    auto n = repo_->TryDeleteTask();
    ASSERT_TRUE(n.ok()) << n.error().String();
    EXPECT_EQ(*n, c.wantDeleted);
    EXPECT_EQ(paths(), c.wantLeft);
  }
}

// The transfer controller's cycle: after the first prune, each prune looks only above the rows
// that changed, and still removes a directory and then the root once their last child is done.
TEST_F(TaskRepoTest, TryDeleteTaskAfterEachFinishedTask) {
  int64_t r = root();
  int64_t d = add(r, "d", TaskStatusWait, model::FileTypeDirectory);
  int64_t f = add(r, "f", TaskStatusWait);
  // The root has succeeded but stays, because d and f below it still wait.
  EXPECT_EQ(*repo_->TryDeleteTask(), 0);

  ASSERT_EQ(repo_->GetOneTask().Id, d);
  ASSERT_TRUE(repo_->TaskSuccess(d, {.DestFileId = 9}).ok());
  EXPECT_EQ(*repo_->TryDeleteTask(), 1);  // d had no children
  EXPECT_EQ(paths(), (std::set<std::string>{"", "f"}));

  int64_t d2 = add(r, "d2", TaskStatusWait, model::FileTypeDirectory);
  int64_t g = add(d2, "d2/g", TaskStatusWait);
  // This is the order in which the rows come free: f was created before d2, and g cannot be taken
  // until d2 has succeeded.
  for (int64_t id : {f, d2, g}) {
    Task t = repo_->GetOneTask();
    ASSERT_EQ(t.Id, id);
    ASSERT_TRUE(repo_->TaskSuccess(id, {}).ok());
    auto n = repo_->TryDeleteTask();
    ASSERT_TRUE(n.ok()) << n.error().String();
    // f goes alone, since the waiting d2 holds the root. Finishing d2 removes nothing while g
    // waits below it.
    EXPECT_EQ(*n, id == f ? 1 : id == d2 ? 0 : 3) << id;  // g takes d2 and the root with it
  }
  EXPECT_TRUE(paths().empty());
}

TEST_F(TaskRepoTest, RemovedAndFailedRowsReleaseTheirAncestors) {
  int64_t r = root();
  int64_t d = add(r, "d", TaskStatusSuccess, model::FileTypeDirectory);
  int64_t a = add(d, "d/a", TaskStatusRunning);
  int64_t e = add(r, "e", TaskStatusSuccess, model::FileTypeDirectory);
  int64_t ef = add(e, "e/f", TaskStatusFail, model::FileTypeDirectory);
  add(ef, "e/f/x", TaskStatusWait);  // below a failed directory: still keeps e
  // The running d/a holds d and the root. The waiting e/f/x holds e and the root through the
  // failed e/f, so a busy row counts however deep it lies.
  EXPECT_EQ(*repo_->TryDeleteTask(), 0);

  // Removing a row finishes no task, yet it can free the rows above it, so a deletion must make
  // the next prune look at its ancestors as well.
  ASSERT_TRUE(repo_->DeleteTaskById(a).ok());
  EXPECT_EQ(*repo_->TryDeleteTask(), 1);  // d
  EXPECT_EQ(paths(), (std::set<std::string>{"", "e", "e/f", "e/f/x"}));
  // The same through deletion by path. With e/f/x gone nothing waits or runs any more, so e goes
  // and then the root.
  ASSERT_TRUE(repo_->DeleteTask("e/f/x", false).ok());
  EXPECT_EQ(*repo_->TryDeleteTask(), 2);  // e and the root; the failed row stays
  EXPECT_EQ(paths(), (std::set<std::string>{"e/f"}));
}

// Random trees and random changes: after every prune the rows left are exactly those the rule
// keeps ("success" rows go once nothing below them waits or runs), computed here from scratch.
TEST_F(TaskRepoTest, IncrementalPruneMatchesTheRuleOnRandomTrees) {
  // The test's own copy of a row holds just what the rule depends on: where the row hangs and its
  // status.
  struct Row {
    int64_t parent;
    TaskStatus status;
  };
  const TaskStatus kStatuses[] = {TaskStatusWait, TaskStatusRunning, TaskStatusSuccess,
                                  TaskStatusFail};
  for (unsigned seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(seed);
    ASSERT_TRUE(repo_->DeleteAllTask().ok());
    // A prune on the empty table, so that the steps of each seed start from the state that follows
    // a prune and test the later, narrower ones.
    ASSERT_TRUE(repo_->TryDeleteTask().ok());
    std::mt19937 rng(seed);
    std::map<int64_t, Row> model;
    // Returns 0 when no row is left. The cases that change a row then do nothing, while adding
    // creates a new row at the top. The fixed seed makes each run repeat the same choices.
    auto pick = [&]() -> int64_t {
      if (model.empty()) return 0;
      auto it = model.begin();
      std::advance(it, rng() % model.size());
      return it->first;
    };
    // Applies the rule in two passes: mark every row above a busy one, then drop the successful
    // rows without a mark. The drops can come in any order, because the marks are complete before
    // the first one.
    auto expectRule = [&] {
      std::set<int64_t> busyAbove;
      for (auto& [id, row] : model) {
        if (row.status != TaskStatusWait && row.status != TaskStatusRunning) continue;
        // The walk ends at a parent whose row is gone, so rows above such a gap are not held. The
        // count test also keeps model[p] from inserting a row that does not exist.
        for (int64_t p = row.parent; p != 0 && model.count(p); p = model[p].parent) {
          busyAbove.insert(p);
        }
      }
      for (auto it = model.begin(); it != model.end();) {
        bool gone = it->second.status == TaskStatusSuccess && !busyAbove.count(it->first);
        it = gone ? model.erase(it) : std::next(it);
      }
      std::set<std::string> want;
      // RawQuery returns text, so the ids of the model are turned into text too, and sets make the
      // order irrelevant.
      for (auto& [id, row] : model) want.insert(std::to_string(id));
      std::set<std::string> got;
      for (auto& id : testing::RawQuery(repo_->GetDbPath(), "SELECT id FROM task")) got.insert(id);
      ASSERT_EQ(got, want);
    };
    model[root()] = {0, TaskStatusSuccess};
    for (int step = 0; step < 150; ++step) {
      int64_t id = pick();
      // Two of the seven outcomes add a row, four change or delete one, and the last prunes. On
      // average one step in seven prunes, so several changes gather between two prunes, as they
      // may touch the same branch.
      switch (rng() % 7) {
        case 0:
        case 1: {
          TaskStatus st = kStatuses[rng() % 4];
          // Each new row is a directory, and it may hang below a row of any status, even a failed
          // or waiting one.
          int64_t child = add(id, "n" + std::to_string(step), st, model::FileTypeDirectory);
          model[child] = {id, st};
          break;
        }
        case 2:
          if (id == 0) break;
          ASSERT_TRUE(repo_->TaskSuccess(id, {}).ok());
          model[id].status = TaskStatusSuccess;
          break;
        case 3:
          if (id == 0) break;
          ASSERT_TRUE(repo_->TaskFail(id, util::Error("x")).ok());
          model[id].status = TaskStatusFail;
          break;
        case 4:
          if (id == 0) break;
          // Only this row goes. Its children stay, with a parent id that leads nowhere, and the
          // model keeps them in the same way.
          ASSERT_TRUE(repo_->DeleteTaskById(id).ok());
          model.erase(id);
          break;
        case 5:
          if (id == 0) break;
          ASSERT_TRUE(repo_->ClearRunningStatusOfTaskById(id).ok());
          model[id].status = TaskStatusWait;
          break;
        default:
          ASSERT_TRUE(repo_->TryDeleteTask().ok());
          expectRule();
      }
    }
    // The last random step need not have been a prune, so the changes since the previous one are
    // checked here.
    ASSERT_TRUE(repo_->TryDeleteTask().ok());
    expectRule();
  }
}

TEST_F(TaskRepoTest, GetOrphanTasksListsRowsThatCanNeverRun) {
  int64_t r = root();
  int64_t d = add(r, "d", TaskStatusSuccess, model::FileTypeDirectory);
  int64_t kept = add(d, "d/a", TaskStatusWait);
  int64_t lost = add(12345, "lost", TaskStatusWait);
  // A parent id of 0 has no row behind it and counts as missing. The root has the same parent id
  // but is not listed, because it has succeeded.
  int64_t noParent = add(0, "stray", TaskStatusRunning);
  add(12345, "failed", TaskStatusFail);  // finished rows are not waiting for anything
  auto rows = repo_->GetOrphanTasks();
  ASSERT_TRUE(rows.ok()) << rows.error().String();
  std::vector<int64_t> ids;
  for (auto& t : *rows) ids.push_back(t.Id);
  // kept is absent, as its parent d has succeeded and it can run. The vectors also fix the order:
  // the row created first comes first.
  EXPECT_EQ(ids, (std::vector<int64_t>{lost, noParent}));
  (void)kept;
}

TEST_F(TaskRepoTest, GetNearestParentFallsBackToTheRootRow) {
  // Each step removes the nearest row, so the lookup must move one level further up.
  int64_t r = root();
  int64_t a = add(r, "a", TaskStatusSuccess, model::FileTypeDirectory);
  int64_t ab = add(a, "a/b", TaskStatusSuccess, model::FileTypeDirectory);
  add(r, "a/bc", TaskStatusSuccess);  // a sibling with a longer name is no ancestor
  // No row has the path a/b/c itself. The candidates are a/b, then a, then the root with its empty
  // path, and the deepest one that exists wins.
  EXPECT_EQ(repo_->GetNearestParent("a/b/c")->Id, ab);
  ASSERT_TRUE(repo_->DeleteTaskById(ab).ok());
  EXPECT_EQ(repo_->GetNearestParent("a/b/c")->Id, a);
  ASSERT_TRUE(repo_->DeleteTaskById(a).ok());
  EXPECT_EQ(repo_->GetNearestParent("a/b/c")->Id, r);
  ASSERT_TRUE(repo_->DeleteTaskById(r).ok());
  // Only a/bc is left, which shares the letters a/b but is no ancestor. Finding nothing is an ok
  // result with an invalid task.
  auto none = repo_->GetNearestParent("a/b/c");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->IsValid());
}

TEST_F(TaskRepoTest, DeleteTaskMatchesThePrefixExactly) {
  struct Case {
    std::string path;
    bool recursive;
    std::set<std::string> wantLeft;
  };
  // Each name rules out one loose way of matching. "ab" starts with "a" without a slash, and "A/x"
  // differs only in case. As LIKE patterns, a_b/% would also match "axb/c", and 100%/% would also
  // match "1000/z".
  const std::set<std::string> all = {"a",     "a/x",   "a/x/y", "ab",     "A/x",   "a_b",
                                     "a_b/c", "axb/c", "100%",  "100%/z", "1000/z"};
  // Of the 11 paths, deleting "a" recursively removes a, a/x and a/x/y and leaves 8; without
  // recursion only a itself goes and 10 are left.
  const std::vector<Case> cases = {
      {"a", true, {"ab", "A/x", "a_b", "a_b/c", "axb/c", "100%", "100%/z", "1000/z"}},
      {"a",
       false,
       {"a/x", "a/x/y", "ab", "A/x", "a_b", "a_b/c", "axb/c", "100%", "100%/z", "1000/z"}},
      {"a_b", true, {"a", "a/x", "a/x/y", "ab", "A/x", "axb/c", "100%", "100%/z", "1000/z"}},
      {"100%", true, {"a", "a/x", "a/x/y", "ab", "A/x", "a_b", "a_b/c", "axb/c", "1000/z"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + (c.recursive ? " recursive" : ""));
    ASSERT_TRUE(repo_->DeleteAllTask().ok());
    // All rows get the same parent id, so the tree says nothing about which rows belong together:
    // the deletion can only go by path.
    for (const std::string& p : all) add(1, p, TaskStatusWait);
    ASSERT_TRUE(repo_->DeleteTask(c.path, c.recursive).ok());
    EXPECT_EQ(paths(), c.wantLeft);
  }
}

TEST_F(TaskRepoTest, FailThenSuccessClearsTheMessage) {
  int64_t id = add(1, "f", TaskStatusRunning);
  ASSERT_TRUE(repo_->TaskFail(id, util::Error("disk full")).ok());
  EXPECT_EQ(repo_->GetTaskById(id)->Status, TaskStatusFail);
  EXPECT_EQ(repo_->GetTaskById(id)->Msg, "disk full");
  // A failed task can still succeed later, and the old error text must not stay on a row that is
  // done.
  ASSERT_TRUE(repo_->TaskSuccess(id, {.DestFileId = 8}).ok());
  EXPECT_EQ(repo_->GetTaskById(id)->Msg, "");
  EXPECT_EQ(repo_->GetTaskById(id)->Status, TaskStatusSuccess);
}

TEST_F(TaskRepoTest, GetTaskIdsListsFinishedFiles) {
  Task f{.ParentId = 1, .Path = "f", .Name = "f", .FileID = 10, .Status = TaskStatusSuccess};
  Task d = f;
  d.Path = d.Name = "d";
  d.FileType = model::FileTypeDirectory;
  d.FileID = 11;
  Task w = f;
  w.Path = w.Name = "w";
  w.FileID = 12;
  w.Status = TaskStatusWait;
  for (const Task& t : {f, d, w}) ASSERT_TRUE(repo_->CreateTask(t).ok());
  // The ids returned are values of FileID, not the row ids: f yields 10. d is left out as a
  // directory and w because it still waits.
  auto ids = repo_->GetTaskIds();
  ASSERT_TRUE(ids.ok());
  EXPECT_EQ(*ids, std::vector<int64_t>{10});
}

TEST_F(TaskRepoTest, ResumeRecordsAreKeyedByTaskId) {
  EXPECT_FALSE(repo_->GetUpload(42)->IsValid());
  Upload u{.Hash = "h",
           .S3UploadId = "u1",
           .Endpoint = "e",
           .S3Bucket = "b",
           .ObjectKey = "o",
           .FileSize = 100,
           .FinishSize = 0,
           .CreatedAt = 1,
           .UpdatedAt = 2};
  // The record stands by itself: there is no task row with id 42 in this file, and storing it
  // succeeds all the same.
  ASSERT_TRUE(repo_->SetUpload({42, u}).ok());
  u.S3UploadId = "u2";
  ASSERT_TRUE(repo_->SetUpload({42, u}).ok());  // replaces
  EXPECT_EQ(*repo_->GetUpload(42), u);
  ASSERT_TRUE(repo_->DelUpload(42).ok());
  EXPECT_EQ(*repo_->GetUpload(42), Upload{});

  Download d{.Hash = "h", .FileSize = 10, .FinishSize = 5, .CreatedAt = 1, .UpdatedAt = 2};
  ASSERT_TRUE(repo_->SetDownload({42, d}).ok());
  EXPECT_EQ(*repo_->GetDownload(42), d);
  ASSERT_TRUE(repo_->DelDownload(42).ok());
  EXPECT_FALSE(repo_->GetDownload(42)->IsValid());

  // The UploadId given here is not kept; SetEtag writes the task id into that column as text. Both
  // tasks use the same S3UploadId, so only the task id separates their rows.
  S3etag e{.UploadId = "ignored", .S3UploadId = "u2", .MultipartIndex = 1, .Etag = "t1"};
  ASSERT_TRUE(repo_->SetEtag(42, e).ok());
  ASSERT_TRUE(repo_->SetEtag(42, e).ok());  // same block again: a second row
  ASSERT_TRUE(repo_->SetEtag(7, e).ok());
  EXPECT_EQ(testing::RawQuery(repo_->GetDbPath(), "SELECT upload_id FROM s3etag ORDER BY id"),
            (std::vector<std::string>{"42", "42", "7"}));
  // Both rows for block 1 come back, so a reader must expect the same MultipartIndex more than
  // once.
  auto etags = repo_->GetEtags(42);
  ASSERT_TRUE(etags.ok());
  ASSERT_EQ(etags->size(), 2u);
  EXPECT_EQ((*etags)[0].UploadId, "42");
  EXPECT_EQ((*etags)[0].Etag, "t1");
  ASSERT_TRUE(repo_->DelEtags(42).ok());
  EXPECT_TRUE(repo_->GetEtags(42)->empty());
  EXPECT_EQ(repo_->GetEtags(7)->size(), 1u);
}

// The downloads that may have left a partial file are found by their progress record; deleting
// every row deletes every resume record with them.
TEST_F(TaskRepoTest, RecordedDownloadsAndDeletingEverything) {
  int64_t r = root();
  int64_t a = add(r, "/l/a.bin", TaskStatusWait);
  int64_t b = add(r, "/l/b.bin", TaskStatusRunning);
  add(r, "/l/c.bin", TaskStatusWait);
  Download d{.Hash = "h", .FileSize = 10, .FinishSize = 5, .CreatedAt = 1, .UpdatedAt = 2};
  // The records are made for b first and then for a, but the list below starts with a, so it does
  // not follow the order of recording. c has no record and is missing from it.
  ASSERT_TRUE(repo_->SetDownload({b, d}).ok());
  ASSERT_TRUE(repo_->SetDownload({a, d}).ok());
  auto rows = repo_->GetRecordedDownloads();
  ASSERT_TRUE(rows.ok()) << rows.error().String();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].Path, "/l/a.bin");
  EXPECT_EQ((*rows)[1].Path, "/l/b.bin");

  // Gives a an upload and an etag record as well, so that DeleteAllTask has something to clear in
  // each of the resume tables.
  ASSERT_TRUE(repo_->SetUpload({a, Upload{.Hash = "h", .FileSize = 10}}).ok());
  ASSERT_TRUE(repo_->SetEtag(a, S3etag{.S3UploadId = "u", .MultipartIndex = 1, .Etag = "t"}).ok());
  ASSERT_TRUE(repo_->DeleteAllTask().ok());
  EXPECT_EQ(repo_->GetTaskCount(), 0);
  EXPECT_TRUE(repo_->GetRecordedDownloads()->empty());
  EXPECT_FALSE(repo_->GetDownload(b)->IsValid());
  EXPECT_FALSE(repo_->GetUpload(a)->IsValid());
  EXPECT_TRUE(repo_->GetEtags(a)->empty());
}

TEST_F(TaskRepoTest, SessionsRestoreTheLatestOfAFolder) {
  EXPECT_FALSE(repo_->RestoreLastSession(5)->IsValid());
  SessionRecord s{.FolderId = 5,
                  .LocalRootPath = "C:/l",
                  .RemoteRootPath = "/r",
                  .RemoteRootFileId = 9,
                  .CreateTime = 100};
  auto first = repo_->NewSession(s);
  // Both sessions carry CreateTime 100, so the time cannot tell them apart; the one created later
  // must count as the latest.
  auto second = repo_->NewSession(s);
  ASSERT_TRUE(first.ok() && second.ok());
  ASSERT_NE(first->Id, second->Id);
  // Newer than both, but of another folder, so it must not be returned for folder 5.
  ASSERT_TRUE(repo_->NewSession({.FolderId = 6}).ok());
  ASSERT_TRUE(repo_->FinishDiscovery(second->Id).ok());
  auto last = repo_->RestoreLastSession(5);
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(last->Id, second->Id);
  EXPECT_TRUE(last->DiscoveryFinish);
  // Discovery alone does not finish a session; IsFinished turns true only after FinishSession
  // below.
  EXPECT_FALSE(last->IsFinished());
  EXPECT_EQ(last->RemoteRootFileId, 9);
  // A change to the older session must not alter which one is restored.
  ASSERT_TRUE(repo_->FinishPropagator(first->Id).ok());
  EXPECT_TRUE(repo_->RestoreLastSession(5)->DiscoveryFinish);
  ASSERT_TRUE(repo_->FinishSession(second->Id).ok());
  EXPECT_TRUE(repo_->RestoreLastSession(5)->IsFinished());
}

TEST_F(TaskRepoTest, OperationsAfterCloseFailWithoutThrowing) {
  repo_->CloseDb();
  // A call that can return an error reports ErrDatabaseClosed. GetOneTask and GetTaskCount have no
  // error to return and give an invalid task and 0, so their callers cannot tell a closed file
  // from an empty one.
  EXPECT_TRUE(repo_->GetTaskById(1).error().Is(ErrDatabaseClosed));
  EXPECT_FALSE(repo_->GetOneTask().IsValid());
  EXPECT_EQ(repo_->GetTaskCount(), 0);
  repo_->CloseDb();  // twice is harmless
}

TEST_F(TaskRepoTest, ReopeningAnOlderFileAddsColumnsAndKeepsRows) {
  repo_->CloseDb();
  std::string file = PathOf(".task-2.db");
  // An older task table with 5 of the present columns and one finished root row. Opening it must
  // add the other 18 and leave the row in place, with an empty Msg rather than a failed read.
  testing::RawExec(file,
                   "CREATE TABLE task (id integer primary key autoincrement, parent_id bigint, "
                   "path varchar(255), name varchar(255), status varchar(255));"
                   "INSERT INTO task (parent_id, path, name, status) VALUES (0, '', '', "
                   "'success');");
  auto repo = NewTaskRepo(file);
  ASSERT_TRUE(repo.ok()) << repo.error().String();
  auto row = (*repo)->GetTaskById(1);
  ASSERT_TRUE(row.ok()) << row.error().String();
  EXPECT_EQ(row->Status, TaskStatusSuccess);
  EXPECT_EQ(row->Msg, "");
  EXPECT_EQ(testing::RawQuery(file, "SELECT count(*) FROM pragma_table_info('task')"),
            std::vector<std::string>{"23"});
  (*repo)->CloseDb();
}

TEST_F(TaskRepoTest, OpenFailureIsAnError) {
  // SQLite creates a missing file but not a missing directory, so the open itself fails, and
  // NewTaskRepo has to hand that back as an error.
  auto repo = NewTaskRepo(PathOf("missing-dir/x.db"));
  EXPECT_FALSE(repo.ok());
}

TEST(TaskItemTest, BuiltFromARowAndSummarised) {
  Task t{.Id = 4,
         .SessionId = 2,
         .Path = "a//b/",
         .Name = "b",
         .Size = 10,
         .KeyId = "k",
         .EncryptionKey = "c",
         .Instruction = model::Instruction::New,
         .Direction = model::Direction::Down,
         .AutoRename = true};
  t.LocalModTimeNs = 5;
  t.LocalChangeTimeNs = 6;
  TaskItem item = NewTaskItem(t);
  // LocalModTime was never set on t, hence the 0 in front of the two nanosecond times.
  EXPECT_EQ(TimesOf(item), (model::LocalTimes{0, 5, 6}));
  // The row holds the path as given, "a//b/"; building the item drops the doubled and the trailing
  // slash.
  EXPECT_EQ(item.Path.String(), "a/b");
  EXPECT_EQ(item.EncryptKeyPair.KeyId, "k");
  EXPECT_EQ(item.EncryptKeyPair.CipherText, "c");
  // A row stores only the key id and the encrypted key, so a new item starts without the plain
  // one.
  EXPECT_TRUE(item.EncryptKeyPair.PlainText.empty());
  EXPECT_EQ(item.String(), "TaskItem|Path:a/b|Direction:down|Instruction:new|");
  // Set on the item after it was built, so the values 40 and 77 below show that Summary reads the
  // item's present state and not the row it came from.
  item.Progress = 40;
  item.FileID = 77;
  TaskSummaryInfo s = item.Summary();
  EXPECT_EQ(s.TaskId, 4);
  EXPECT_EQ(s.Path, "a/b");
  EXPECT_EQ(s.FileId, 77);
  EXPECT_EQ(s.TransferProgress, 40);
  EXPECT_EQ(s.Direction, model::Direction::Down);
}

}  // namespace
}  // namespace syncagent::store
