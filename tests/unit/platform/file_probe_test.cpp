// Inode, free space and the file-in-use probe.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/file_in_use.h"
#include "platform/file_stat.h"
#include "platform/free_space.h"
#include "support/temp_dir.h"

namespace syncagent::platform {
namespace {

namespace fs = std::filesystem;

class FileProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = (dir_ / "f.txt").string();
    std::ofstream(file_) << "content";
  }
  testsupport::TempDir temp_{"probe"};
  const fs::path dir_ = temp_.Path();
  std::string file_;
};

TEST_F(FileProbeTest, LstatKindsAndInodes) {
  auto st = Lstat(file_);
  ASSERT_TRUE(st.ok()) << st.error().String();
  EXPECT_EQ(st->kind, EntryKind::kRegular);
  EXPECT_EQ(st->size, 7);
  EXPECT_EQ(Lstat(dir_.string())->kind, EntryKind::kDirectory);

  fs::create_symlink(file_, dir_ / "link");
  auto link = Lstat((dir_ / "link").string());
  EXPECT_EQ(link->kind, EntryKind::kOther);
  EXPECT_NE(link->inode, st->inode);

  // Hard links share the inode; rewriting in place keeps it.
  fs::create_hard_link(file_, dir_ / "hard");
  EXPECT_EQ(*Inode((dir_ / "hard").string()), st->inode);
  std::ofstream(file_, std::ios::trunc) << "rewritten in place";
  EXPECT_EQ(*Inode(file_), st->inode);

  auto missing = Lstat((dir_ / "missing").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsNotExist(missing.error()));
  EXPECT_NE(missing.error().String().find("missing"), std::string::npos);
  EXPECT_FALSE(IsNotExist(util::Error("other")));
}

TEST_F(FileProbeTest, FreeSpace) {
  auto free = FreeSpace(dir_.string());
  ASSERT_TRUE(free.ok()) << free.error().String();
  EXPECT_GT(*free, 0u);
  EXPECT_FALSE(FreeSpace((dir_ / "missing").string()).ok());
}

TEST_F(FileProbeTest, UnlockedFileIsNotInUse) {
  EXPECT_FALSE(IsOpenInExcludeMode(file_));
  // Plain opens and shared locks do not exclude readers.
  int fd = ::open(file_.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_SH), 0);
  EXPECT_FALSE(IsOpenInExcludeMode(file_));
  ::close(fd);
}

TEST_F(FileProbeTest, ExclusiveFlockOfAnotherOpenIsInUse) {
  int fd = ::open(file_.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  EXPECT_TRUE(IsOpenInExcludeMode(file_));
  // The probe gives its shared lock back: the holder can still re-take its lock.
  ASSERT_EQ(::flock(fd, LOCK_UN), 0);
  EXPECT_FALSE(IsOpenInExcludeMode(file_));
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ::close(fd);
}

TEST_F(FileProbeTest, FcntlWriteLockOfAnotherOpenIsInUse) {
  int fd = ::open(file_.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  struct flock fl {};
  fl.l_type = F_RDLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 2;
  fl.l_len = 1;
  ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &fl), 0);
  EXPECT_FALSE(IsOpenInExcludeMode(file_)) << "a read lock does not exclude readers";
  fl.l_type = F_WRLCK;
  ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &fl), 0);
  EXPECT_TRUE(IsOpenInExcludeMode(file_));
  ::close(fd);
  EXPECT_FALSE(IsOpenInExcludeMode(file_));
}

TEST_F(FileProbeTest, FileThatCannotBeOpenedIsInUse) {
  if (::geteuid() == 0) GTEST_SKIP() << "root opens every file";
  fs::permissions(file_, fs::perms::none);
  EXPECT_TRUE(IsOpenInExcludeMode(file_));
}

// Open for writing by this process through each access mode, and by another process (a child
// that keeps the file open until told to end).
TEST_F(FileProbeTest, OpenForWritingIsSeenWhateverTheWriter) {
  EXPECT_FALSE(IsOpenForWriting(file_));
  for (int mode : {O_RDONLY, O_WRONLY, O_RDWR, O_WRONLY | O_APPEND}) {
    int fd = ::open(file_.c_str(), mode | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(IsOpenForWriting(file_), (mode & O_ACCMODE) != O_RDONLY) << mode;
    ::close(fd);
  }
  EXPECT_FALSE(IsOpenForWriting(file_)) << "closed again";
  EXPECT_FALSE(IsOpenForWriting((dir_ / "missing").string()));
  EXPECT_FALSE(IsOpenForWriting(dir_.string())) << "directories are never written as files";

  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int fd = ::open(file_.c_str(), O_WRONLY);
    char c = fd >= 0 ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(done[0], &c, 1);
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  EXPECT_EQ(c, 'y');
  EXPECT_TRUE(IsOpenForWriting(file_)) << "held by another process";
  EXPECT_TRUE(WritersSnapshot::Take().Holds(file_));
  EXPECT_FALSE(WritersSnapshot::Take().Holds(dir_.string()));
  ASSERT_EQ(::write(done[1], "x", 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_FALSE(IsOpenForWriting(file_)) << "the writer ended";
  EXPECT_FALSE(WritersSnapshot::Take().Holds(file_));
  for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
}

}  // namespace
}  // namespace syncagent::platform
