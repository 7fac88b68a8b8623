#include "platform/dir_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"

namespace syncagent::platform {
namespace {

namespace fs = std::filesystem;

class DirLockTest : public ::testing::Test {
 protected:
  testsupport::TempDir temp_{"dirlock"};
  const fs::path dir_ = temp_.Path();
};

TEST_F(DirLockTest, FileIsThereWhileHeldAndGoneAfterUnlock) {
  auto lock = NewDirLock(dir_.string());
  ASSERT_TRUE(lock.ok()) << lock.error().String();
  fs::path file = dir_ / ".__lock__";
  EXPECT_EQ((*lock)->Path(), file.string());
  EXPECT_TRUE(fs::is_regular_file(file));
  EXPECT_TRUE((*lock)->Unlock().ok());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE((*lock)->Unlock().ok());  // nothing held any more
}

TEST_F(DirLockTest, FileLeftByACrashIsTakenOverAndEmptied) {
  fs::path file = dir_ / ".__lock__";
  std::ofstream(file) << "left behind";
  auto lock = NewDirLock(dir_.string() + "/");
  ASSERT_TRUE(lock.ok()) << lock.error().String();
  EXPECT_EQ((*lock)->Path(), file.string());
  EXPECT_EQ(fs::file_size(file), 0u);
  EXPECT_TRUE((*lock)->Unlock().ok());
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(DirLockTest, DroppingTheLockWithoutUnlockLeavesTheMark) {
  { ASSERT_TRUE(NewDirLock(dir_.string()).ok()); }
  EXPECT_TRUE(fs::exists(dir_ / ".__lock__"));
}

TEST_F(DirLockTest, Errors) {
  auto missing = NewDirLock((dir_ / "missing").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(util::ErrnoOf(missing.error()), ENOENT);
  EXPECT_NE(missing.error().String().find("missing/.__lock__"), std::string::npos);

  // The file was removed behind the lock's back: Unlock reports the failed delete.
  auto lock = NewDirLock(dir_.string());
  ASSERT_TRUE(lock.ok());
  fs::remove(dir_ / ".__lock__");
  util::Error err = (*lock)->Unlock();
  EXPECT_EQ(util::ErrnoOf(err), ENOENT) << err.String();
}

}  // namespace
}  // namespace syncagent::platform
