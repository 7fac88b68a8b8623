/*
 * Exercises the local file system layer on real files in a temporary directory: what it reports
 * about an entry, how a listing copes with vanishing entries and a cancelled context, and where
 * opening, moving, creating and removing draw the line. Entries are mostly built with the standard
 * library or plain system calls, so the setup rarely leans on the code being checked. The fixture
 * holds the directory and one LocalFs; P() turns a relative name into a path under that directory
 * and Write() fills a file there.
 */
#include "fs/local_fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>

#include "support/eventually.h"
#include "support/temp_dir.h"
#include "util/format.h"
#include "util/read_file.h"

namespace syncagent::fs {
namespace {

namespace sfs = std::filesystem;

class LocalFsTest : public ::testing::Test {
 protected:
  // An empty `rel` stands for the test directory itself, which is how the listing tests name it.
  model::Path P(const std::string& rel) { return model::NewPath((dir_ / rel).string()); }
  // Truncates an existing file and writes into it, so its inode stays. The stream is a temporary
  // that closes at the end of the statement; the data can be read back on the next line.
  void Write(const std::string& rel, const std::string& data) {
    std::ofstream(dir_ / rel, std::ios::binary) << data;
  }

  testsupport::TempDir temp_{"localfs"};
  // Must stay below temp_: members are initialised in the order of their declaration, and this one
  // reads temp_.
  const sfs::path dir_ = temp_.Path();
  std::shared_ptr<LocalFs> fs_ = NewLocalFs();
};

TEST_F(LocalFsTest, GetFileInfoDescribesEachKind) {
  Write("file.txt", "12345");
  sfs::create_directory(dir_ / "sub");
  sfs::create_symlink(dir_ / "file.txt", dir_ / "link");
  sfs::create_symlink(dir_ / "sub", dir_ / "dirlink");
  ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0600), 0);

  struct Case {
    const char* name;
    model::FileType type;
    int64_t size;
  };
  // "link" points to a file of 5 bytes and "dirlink" to a directory, yet both must come back as
  // skip with size 0. That shows the entry itself is examined and the link is not followed.
  for (const Case& c :
       {Case{"file.txt", model::FileTypeFile, 5}, Case{"sub", model::FileTypeDirectory, 0},
        Case{"link", model::FileTypeSkip, 0}, Case{"dirlink", model::FileTypeSkip, 0},
        Case{"pipe", model::FileTypeSkip, 0}}) {
    auto info = fs_->GetFileInfo(P(c.name));
    ASSERT_TRUE(info.ok()) << c.name << ": " << info.error().String();
    EXPECT_EQ(info->FileType, c.type) << c.name;
    EXPECT_EQ(info->Size, c.size) << c.name;
    EXPECT_EQ(info->Filename, c.name);
    EXPECT_EQ(info->Path, P(c.name));
    EXPECT_GT(info->ModTime, 1024);
    EXPECT_NE(info->Inode, 0u);
    EXPECT_FALSE(info->IsHidden);
  }
}

// A modification time at or before the epoch is replaced by 1024, but 1024 is no lower bound: a
// time of 1 second comes back as 1.
TEST_F(LocalFsTest, EpochAndEarlierModificationTimesReadAs1024) {
  for (int64_t when : {int64_t{0}, int64_t{-86400}}) {
    Write("old", "x");
    // The first element sets the access time and the second the modification time, both as seconds
    // and nanoseconds.
    struct timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ / "old").c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    EXPECT_EQ(fs_->GetFileInfo(P("old"))->ModTime, 1024) << when;
  }
  struct timespec times[2] = {{1, 0}, {1, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ / "old").c_str(), times, 0), 0);
  EXPECT_EQ(fs_->GetFileInfo(P("old"))->ModTime, 1);
}

// The times to the nanosecond: a modification time set within a second is read back as set, and
// the change time moves with a permission change, which leaves the modification time alone.
TEST_F(LocalFsTest, TimesCarryNanosecondsAndTheChangeTimeMovesWithAChmod) {
  Write("t", "x");
  struct timespec times[2] = {{1700000000, 123456789}, {1700000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ / "t").c_str(), times, 0), 0);
  auto before = fs_->GetFileInfo(P("t"));
  ASSERT_TRUE(before.ok());
  EXPECT_EQ(before->ModTime, 1700000000);
  EXPECT_EQ(before->ModTimeNs, 1700000000123456789);
  // utimensat sets the access and modification times, while the kernel stamps the change time with
  // the current clock. The two therefore differ even though the file was written a moment ago.
  EXPECT_GT(before->ChangeTimeNs, before->ModTimeNs) << "set just now, long after 2023";

  // A kernel whose file times are as coarse as its clock tick moves the change time at the next
  // tick; newer ones at once.
  util::Result<model::LocalFileInfo> after = before;
  // Flipping the read bits of group and others takes the mode from 0600 to 0644 and back, so that
  // every try really changes the permissions.
  unsigned mode = 0600;
  ASSERT_TRUE(testsupport::Eventually([&] {
    mode ^= 0044;
    if (::chmod((dir_ / "t").c_str(), mode) != 0) return false;
    after = fs_->GetFileInfo(P("t"));
    return after.ok() && after->ChangeTimeNs != before->ChangeTimeNs;
  }));
  EXPECT_EQ(after->ModTimeNs, before->ModTimeNs);

  // Compared with `after`, the last state read by path, since `before` still holds the older
  // change time.
  auto open = fs_->OpenRegularFile(P("t"));
  ASSERT_TRUE(open.ok());
  EXPECT_EQ(open->Times(), model::TimesOf(*after)) << "the descriptor reads the same times";
}

TEST_F(LocalFsTest, HardLinksAndInPlaceRewritesKeepTheInode) {
  Write("a", "first");
  uint64_t inode = fs_->GetFileInfo(P("a"))->Inode;
  sfs::create_hard_link(dir_ / "a", dir_ / "b");
  EXPECT_EQ(fs_->GetFileInfo(P("b"))->Inode, inode);
  // Rewrites the same file through its first name; the 22 bytes are the length of the new text, so
  // the size is read afresh while the inode stays.
  Write("a", "second, longer content");
  auto after = fs_->GetFileInfo(P("a"));
  EXPECT_EQ(after->Inode, inode);
  EXPECT_EQ(after->Size, 22);
}

// The 2500 files and one directory make 2501 entries. Progress carries a running total after each
// batch of 1000, and the last, partial batch of 501 is reported too.
TEST_F(LocalFsTest, ListReportsProgressPerBatchAndEveryEntry) {
  const int files = 2500;
  for (int i = 0; i < files; ++i) Write("f" + std::to_string(i), "");
  sfs::create_directory(dir_ / "d");
  std::vector<std::string> progress;
  auto list = fs_->List(util::Context::Background(), P(""),
                        [&](const std::string& m) { progress.push_back(m); });
  ASSERT_TRUE(list.ok()) << list.error().String();
  EXPECT_EQ(list->size(), files + 1u);
  EXPECT_EQ(progress, (std::vector<std::string>{"获取本地文件列表: 已读取 1000",
                                                "获取本地文件列表: 已读取 2000",
                                                "获取本地文件列表: 已读取 2501"}));
  // Directory order is not defined, so entries are looked up by name. The map being as large as
  // the list shows that no name came twice.
  std::map<std::string, model::LocalFileInfo> byName;
  for (const auto& info : *list) byName[info.Filename] = info;
  EXPECT_EQ(byName.size(), files + 1u);
  EXPECT_EQ(byName["d"].FileType, model::FileTypeDirectory);
  EXPECT_EQ(byName["f7"].Path, P("f7"));
  EXPECT_EQ(byName["f7"].FileType, model::FileTypeFile);
}

// An entry lost between reading its name and taking its status neither fails the listing nor drops
// out of it. Its name survives, but the empty path and IsValid() being false tell callers not to
// use it.
TEST_F(LocalFsTest, EntryVanishingDuringListingIsListedAsSkipWithoutPath) {
  Write("a", "1");
  Write("b", "2");
  // The names are read first (then progress is reported); removing both before their status is
  // taken makes them vanish.
  bool removed = false;
  auto list = fs_->List(util::Context::Background(), P(""), [&](const std::string&) {
    // The flag limits the removal to the first progress report, whatever number of reports
    // follows.
    if (!removed) {
      sfs::remove(dir_ / "a");
      sfs::remove(dir_ / "b");
      removed = true;
    }
  });
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  for (const auto& info : *list) {
    EXPECT_EQ(info.FileType, model::FileTypeSkip);
    EXPECT_TRUE(info.Path.IsEmpty());
    EXPECT_FALSE(info.IsValid());
    EXPECT_TRUE(info.Filename == "a" || info.Filename == "b") << info.Filename;
  }
}

TEST_F(LocalFsTest, CancelledListingGivesErrCanceledAndNoList) {
  // Five names more than one batch, so a listing that overlooked the cancellation would report
  // progress a second time and `batches` would reach 2.
  for (size_t i = 0; i < kListBatch + 5; ++i) Write("f" + std::to_string(i), "");
  util::Context ctx = util::Context::Background().WithCancel();
  int batches = 0;
  // Cancelled once the names are read: no entry's status is taken and no further batch is read.
  auto list = fs_->List(ctx, P(""), [&](const std::string&) {
    ++batches;
    ctx.Cancel();
  });
  ASSERT_FALSE(list.ok());
  EXPECT_TRUE(list.error().Is(util::ErrCanceled));
  EXPECT_EQ(batches, 1);
  // A passed deadline gives its own reason.
  auto late =
      fs_->List(util::Context::Background().WithTimeout(std::chrono::seconds(0)), P(""), nullptr);
  // The zero timeout has run out before the listing starts. The error must be the deadline's, so
  // that a caller can tell it from a deliberate cancel.
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(late.error().Is(util::ErrDeadlineExceeded));
}

TEST_F(LocalFsTest, ListOfMissingDirectoryFails) {
  // The progress callback may be null. The error keeps its cause, which IsNoSuchFileError
  // recognises.
  auto list = fs_->List(util::Context::Background(), P("missing"), nullptr);
  ASSERT_FALSE(list.ok());
  EXPECT_TRUE(fs_->IsNoSuchFileError(list.error()));
}

// There are three outcomes: true, false for a name that does not exist, and an error when the
// question cannot be answered. Callers must not read the error as "absent".
TEST_F(LocalFsTest, FileExist) {
  Write("here", "x");
  EXPECT_EQ(fs_->FileExist(P("here")).value_or(false), true);
  auto missing = fs_->FileExist(P("missing"));
  ASSERT_TRUE(missing.ok()) << missing.error().String();
  EXPECT_FALSE(*missing);
  // A file used as a directory is neither present nor absent: an error.
  auto broken = fs_->FileExist(P("here/below"));
  EXPECT_FALSE(broken.ok());
}

TEST_F(LocalFsTest, MkdirMoveOpenAndRemove) {
  // The process umask takes part in the resulting mode, so it is fixed here: 0777 without the bits
  // of 022 gives the 0755 expected below. It is put back before the checks.
  mode_t old = ::umask(022);
  ASSERT_TRUE(fs_->Mkdir(P("made")).ok());
  ::umask(old);
  EXPECT_EQ(sfs::status(dir_ / "made").permissions() & sfs::perms::all,
            static_cast<sfs::perms>(0755));
  // Mkdir makes exactly one new directory: an existing one is an error, and so is a missing
  // parent.
  EXPECT_FALSE(fs_->Mkdir(P("made")).ok());
  EXPECT_FALSE(fs_->Mkdir(P("no/parents")).ok());

  {
    // The inner scope ends the writing handle's life before the file is moved and opened again.
    auto f = fs_->OpenFile(P("made/new"), platform::kOpenWriteOnly | platform::kOpenCreate, 0644);
    ASSERT_TRUE(f.ok()) << f.error().String();
    ASSERT_TRUE(f->Write("payload").ok());
  }
  ASSERT_TRUE(fs_->Move(P("made/new"), P("moved")).ok());
  auto f = fs_->OpenFile(P("moved"), platform::kOpenReadOnly, 0);
  ASSERT_TRUE(f.ok());
  char buf[16];
  EXPECT_EQ(*f->Read(buf, sizeof buf), 7u);
  EXPECT_FALSE(fs_->OpenFile(P("missing"), platform::kOpenReadOnly, 0).ok());

  // Puts a file inside first, so the removal has to take a directory together with its contents.
  Write("made/inner", "x");
  EXPECT_TRUE(fs_->Remove(P("made")).ok());
  EXPECT_FALSE(sfs::exists(dir_ / "made"));
  EXPECT_TRUE(fs_->Remove(P("made")).ok()) << "removing a missing path is no error";
}

TEST_F(LocalFsTest, IsOpenInExcludeMode) {
  Write("doc", "x");
  sfs::create_directory(dir_ / "dir");
  // Nothing holds a lock yet. A directory and a missing path also answer false rather than
  // failing.
  EXPECT_FALSE(fs_->IsOpenInExcludeMode(P("doc")));
  EXPECT_FALSE(fs_->IsOpenInExcludeMode(P("dir")));
  EXPECT_FALSE(fs_->IsOpenInExcludeMode(P("missing")));
  int fd = ::open((dir_ / "doc").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  // An flock lock belongs to the open file description, so this one conflicts with a separate open
  // of the same file even within one process. Closing the descriptor releases it, hence the false
  // at the end.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  EXPECT_TRUE(fs_->IsOpenInExcludeMode(P("doc")));
  ::close(fd);
  EXPECT_FALSE(fs_->IsOpenInExcludeMode(P("doc")));
}

// A taken destination gives an error that platform::IsExist recognises and leaves both files as
// they were; MoveAside needs that answer to go on to its next candidate.
TEST_F(LocalFsTest, MoveNoReplaceNeverReplacesAndTakesTheLinkItself) {
  Write("a", "alpha");
  Write("b", "bravo");
  util::Error taken = fs_->MoveNoReplace(P("a"), P("b"));
  ASSERT_FALSE(taken.ok());
  EXPECT_TRUE(platform::IsExist(taken)) << taken.String();
  EXPECT_EQ(util::ReadFile((dir_ / "b").string()).value_or(""), "bravo");
  EXPECT_TRUE(sfs::exists(dir_ / "a"));

  sfs::create_symlink(dir_ / "a", dir_ / "link");
  ASSERT_TRUE(fs_->MoveNoReplace(P("link"), P("moved")).ok());
  EXPECT_TRUE(sfs::is_symlink(dir_ / "moved"));
  // The link moved, not the file it points to, so "a" is still in place with its content.
  EXPECT_EQ(util::ReadFile((dir_ / "a").string()).value_or(""), "alpha");
}

TEST_F(LocalFsTest, OpenRegularFileRefusesEverythingElseWithoutBlocking) {
  Write("plain", "data");
  Write("secret", "private key");
  sfs::create_symlink(dir_ / "secret", dir_ / "link");
  sfs::create_directory(dir_ / "dir");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);

  auto ok = fs_->OpenRegularFile(P("plain"));
  ASSERT_TRUE(ok.ok()) << ok.error().String();
  EXPECT_EQ(ok->stat.size, 4);
  EXPECT_EQ(ok->stat.inode, fs_->GetFileInfo(P("plain"))->Inode);

  for (const char* name : {"link", "dir", "fifo"}) {
    // A pipe without a writer must not hold the caller: the open returns at once.
    auto opened = std::async(std::launch::async, [&] { return fs_->OpenRegularFile(P(name)); });
    ASSERT_EQ(opened.wait_for(std::chrono::seconds(5)), std::future_status::ready) << name;
    auto r = opened.get();
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_TRUE(r.error().Is(ErrNotRegularFile)) << name << ": " << r.error().String();
  }
  // A missing path keeps its own error instead of ErrNotRegularFile, so callers can tell "gone"
  // from "of the wrong kind".
  auto missing = fs_->OpenRegularFile(P("missing"));
  ASSERT_FALSE(missing.ok());
  EXPECT_FALSE(missing.error().Is(ErrNotRegularFile));
  EXPECT_TRUE(fs_->IsNoSuchFileError(missing.error()));
}

TEST_F(LocalFsTest, MakePrivateDirIsOwnerOnlyAndNeverALink) {
  // The missing parent "deep" is created on the way, unlike with Mkdir.
  ASSERT_TRUE(fs_->MakePrivateDir(P("deep/tmp")).ok());
  EXPECT_EQ(sfs::status(dir_ / "deep" / "tmp").permissions() & sfs::perms::all,
            sfs::perms::owner_all);
  sfs::permissions(dir_ / "deep" / "tmp", sfs::perms::all, sfs::perm_options::replace);
  ASSERT_TRUE(fs_->MakePrivateDir(P("deep/tmp")).ok()) << "an existing directory is made private";
  EXPECT_EQ(sfs::status(dir_ / "deep" / "tmp").permissions() & sfs::perms::all,
            sfs::perms::owner_all);

  sfs::create_directory(dir_ / "elsewhere");
  sfs::create_directory_symlink(dir_ / "elsewhere", dir_ / "tmp");
  Write("file", "");
  // "tmp" is a link to a real directory and is refused all the same; otherwise private files would
  // land wherever the link points.
  EXPECT_FALSE(fs_->MakePrivateDir(P("tmp")).ok());
  EXPECT_FALSE(fs_->MakePrivateDir(P("file")).ok());
}

}  // namespace
}  // namespace syncagent::fs
