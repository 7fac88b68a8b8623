// Inode, free space and the file-in-use probe.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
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

}  // namespace
}  // namespace syncagent::platform
