// Task behaviour that needs no service: kinds chosen from the item, damaged rows, and the local
// checks that end a task before anything remote happens (the remote adapter given here is
// absent, so any use of it would crash the test).
#include "transfer/task.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/sync_errors.h"
#include "platform/file_stat.h"
#include "support/temp_dir.h"
#include "support/transfer/test_holder.h"
#include "util/read_file.h"

namespace syncagent::transfer {
namespace {

namespace stdfs = std::filesystem;

// Gives tasks the little they need here: paths map to themselves, so an item's path is the path on
// disk, and there is no journal or task repository. Progress goes to a recording object.
class nullSession final : public Session {
 public:
  std::shared_ptr<store::Db> GetJournalRepo() override { return nullptr; }
  model::Path GetLocalAbsPath(const model::Path& p) override { return p; }
  model::RemotePath GetRemoteAbsPath(const model::RemotePath& p) override { return p; }
  std::shared_ptr<store::TaskRepo> GetTaskRepo() override { return nullptr; }
  void NoticeTaskFinish(const store::TaskSummaryInfo&, bool) override {}
  void PauseTask(const store::TaskSummaryInfo&, const std::string&) override {}
  std::shared_ptr<core::Progress> Progress() override { return progress; }
  std::unique_ptr<core::Progressbar> newProgressbar(const store::TaskSummaryInfo& s,
                                                    const core::TaskStage& stage,
                                                    core::Progressbar::Callback cb) override {
    return core::NewProgressbar(progress, s, stage, util::NewSpeedometer(), std::move(cb));
  }
  // A fixed path that no test here creates.
  std::string EncryptTempDir() override { return "/nonexistent"; }

  std::shared_ptr<testsupport::RecordingProgress> progress =
      std::make_shared<testsupport::RecordingProgress>();
};

// Records how a task ended. Success leaves err in its initial state, which reads as ok, so
// err.ok() means success only once calls shows that a report came.
struct Outcome : TaskCallback {
  util::Error Success(const store::TaskItem& item) override {
    ++calls;
    done = item;
    // An empty error tells the task that its report was accepted.
    return {};
  }
  util::Error Fail(const store::TaskItem& item, const util::Error& e) override {
    ++calls;
    done = item;
    err = e;
    return {};
  }
  int calls = 0;
  store::TaskItem done;
  util::Error err;
};

class TaskTest : public ::testing::Test {
 protected:
  // Fields not set here, such as size, modification time and file id, keep their defaults; a test
  // that depends on one sets it afterwards.
  store::TaskItem item(const std::string& path, model::FileType type, const model::Direction& d,
                       const model::Instruction& in = model::Instruction::New) {
    store::TaskItem i;
    i.TaskId = 7;
    i.Path = model::NewPath(path);
    i.Name = i.Path.GetFileName().String();
    i.FileType = type;
    i.Direction = d;
    i.Instruction = in;
    return i;
  }
  // Runs the task of `i` with no remote adapter.
  Outcome run(store::TaskItem i) {
    Outcome out;
    // The task holds a plain pointer to the local outcome. It is declared later and so destroyed
    // first, and the outcome is returned only after that.
    auto task = CreateTask(util::Context::Background(), session_, std::move(i), fs::NewLocalFs(),
                           nullptr, &out);
    EXPECT_TRUE(task.ok()) << task.error().String();
    if (task.ok()) (*task)->Run();
    // Run has to report exactly once before it returns. A silent end, a second report or a task
    // that was never created fails here.
    EXPECT_EQ(out.calls, 1);
    return out;
  }
  std::string in(const std::string& name) { return (dir_ / name).string(); }

  std::shared_ptr<nullSession> session_ = std::make_shared<nullSession>();
  testsupport::TempDir dir_{"transfer-task"};
};

TEST_F(TaskTest, DamagedRowsFailInsteadOfStoppingTheProcess) {
  // The second row is refused for its missing direction, not for its instruction: None with Down
  // makes a valid task in the next test.
  struct Case {
    model::Instruction instruction;
    model::Direction direction;
    model::FileType type;
  };
  // A stored text this program never writes reads as none, and an unreadable instruction also
  // reads without a direction.
  for (const Case& c :
       std::vector<Case>{{model::Instruction::Delete, model::Direction::Up, model::FileTypeFile},
                         {model::Instruction::None, model::Direction::None, model::FileTypeFile},
                         {model::Instruction::New, model::Direction::None, model::FileTypeFile},
                         {model::Instruction::New, model::Direction::Up, model::FileTypeSkip}}) {
    Outcome out;
    store::TaskItem i = item(in("x"), c.type, c.direction, c.instruction);
    // The filesystem is null too, so the refusal has to come from the item's fields alone.
    auto task = CreateTask(util::Context::Background(), session_, i, nullptr, nullptr, &out);
    ASSERT_FALSE(task.ok()) << model::ToString(c.instruction) << "/"
                            << model::ToString(c.direction);
    EXPECT_TRUE(IsPermanentError(task.error()));
  }
}

TEST_F(TaskTest, NothingToDoSucceedsAtOnce) {
  for (const auto& instruction : {model::Instruction::None, model::Instruction::UpdateMetadata}) {
    Outcome out =
        run(item(in("untouched"), model::FileTypeFile, model::Direction::Down, instruction));
    EXPECT_TRUE(out.err.ok());
    EXPECT_EQ(out.done.TaskId, 7);
  }
  // The path did not exist before, so its absence shows that success was reported without creating
  // anything.
  EXPECT_FALSE(stdfs::exists(in("untouched")));
}

TEST_F(TaskTest, LocalDirectoryMovesAFileOrLinkAsideAndKeepsADirectory) {
  std::ofstream(in("d1")) << "user file";
  stdfs::create_directory(dir_ / "elsewhere");
  // A link to a directory is the subtle case: a check that follows links would find a directory
  // already in place and leave the link there.
  stdfs::create_directory_symlink(dir_ / "elsewhere", dir_ / "d2");
  stdfs::create_directory(dir_ / "d3");
  std::ofstream(in("d3/kept")) << "inside";
  for (const char* name : {"d1", "d2", "d3"}) {
    Outcome out = run(item(in(name), model::FileTypeDirectory, model::Direction::Down));
    ASSERT_TRUE(out.err.ok()) << name << ": " << out.err.String();
    // symlink_status does not follow links, so a leftover link to a directory fails this check.
    EXPECT_TRUE(stdfs::is_directory(stdfs::symlink_status(in(name)))) << name;
    // The reported inode must be that of the directory now at the path, whether it was just made
    // (d1, d2) or was there before (d3).
    EXPECT_EQ(out.done.Inode, *platform::Inode(in(name)));
  }
  EXPECT_EQ(util::ReadFile(in("d3/kept")).value_or(""), "inside");
  int conflicts = 0;
  for (auto& e : stdfs::directory_iterator(dir_.Path())) {
    std::string n = e.path().filename().string();
    if (n.find("(conflict_") == std::string::npos) continue;
    ++conflicts;
    // A prefix test: rfind with start 0 can match only at the beginning. Names starting with d1
    // hold the moved file; the other conflict copy must still be a link.
    if (n.rfind("d1", 0) == 0) {
      EXPECT_EQ(util::ReadFile(e.path().string()).value(), "user file");
    } else {
      EXPECT_TRUE(stdfs::is_symlink(e.symlink_status())) << n;
    }
  }
  // One each for d1 and d2; d3 was already a directory, so nothing was moved.
  EXPECT_EQ(conflicts, 2);
}

TEST_F(TaskTest, UnsafeLocalPathsFailBeforeAnythingIsTouched) {
  // Rows hold normalised absolute paths; anything else (a damaged row) is refused.
  for (const std::string& path : {std::string("relative/x"), std::string(""), std::string("/")}) {
    for (auto type : {model::FileTypeFile, model::FileTypeDirectory}) {
      store::TaskItem i = item(path, type, model::Direction::Down);
      i.Path = model::NewPath(path);
      // An id is set so that a missing one cannot be what makes the run fail.
      i.FileID = 5;
      Outcome out = run(i);
      // The root is absolute and still refused. An orderly permanent error, with no remote adapter
      // to call, shows that the path is checked first.
      EXPECT_TRUE(IsPermanentError(out.err)) << path << ": " << out.err.String();
    }
  }
}

TEST_F(TaskTest, UploadRefusesAChangedFileALinkAndAPipeWithoutReadingThem) {
  std::ofstream(in("f")) << "abc";
  store::TaskItem changed = item(in("f"), model::FileTypeFile, model::Direction::Up);
  // The size matches the three bytes on disk, so the modification time alone has to reveal the
  // change.
  changed.Size = 3;
  changed.LocalModTime = 1000;  // not the file's time
  Outcome out = run(changed);
  EXPECT_TRUE(IsPermanentError(out.err));
  // Other refusals are permanent too; the message, which says that the file has changed, tells
  // this one apart.
  EXPECT_NE(out.err.String().find("文件已经改变"), std::string::npos) << out.err.String();

  std::ofstream(in("secret")) << "key material";
  // The target is a readable regular file, so only a check of the link itself can refuse it.
  stdfs::create_symlink(dir_ / "secret", dir_ / "link");
  // A plain open of a pipe for reading blocks until a writer comes, so a task that did so would
  // hang here instead of failing.
  ASSERT_EQ(::mkfifo(in("fifo").c_str(), 0600), 0);
  for (const char* name : {"link", "fifo"}) {
    Outcome o = run(item(in(name), model::FileTypeFile, model::Direction::Up));
    EXPECT_TRUE(IsPermanentError(o.err)) << name << ": " << o.err.String();
  }
}

}  // namespace
}  // namespace syncagent::transfer
