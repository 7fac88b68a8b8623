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

// The owner hears the marker's inode before the marker has its name, and no marker is left when
// it refuses; a name already taken gets no marker, whatever was announced.
TEST_F(DirLockTest, TheMarkersInodeIsAnnouncedBeforeItTakesItsName) {
  const fs::path file = dir_ / ".__lock__";
  uint64_t announced = 0;
  bool namedWhenAnnounced = true;
  auto lock = NewDirLock(dir_.string(), [&](uint64_t inode) {
    announced = inode;
    namedWhenAnnounced = fs::exists(file);
    return util::Error();
  });
  ASSERT_TRUE(lock.ok()) << lock.error().String();
  struct stat st {};
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  EXPECT_EQ(announced, st.st_ino);
  EXPECT_FALSE(namedWhenAnnounced) << "where the file system makes unnamed files";
  EXPECT_TRUE((*lock)->Unlock().ok());

  auto refused = NewDirLock(dir_.string(), [](uint64_t) { return util::Error("no record"); });
  EXPECT_FALSE(refused.ok());
  EXPECT_FALSE(fs::exists(file));

  std::ofstream(file) << "a user's file";
  auto taken = NewDirLock(dir_.string(), [](uint64_t) { return util::Error(); });
  EXPECT_FALSE(taken.ok());
  std::ifstream in(file);
  std::string kept;
  std::getline(in, kept);
  EXPECT_EQ(kept, "a user's file");
}

// Whatever already has the name is not ours: it is neither followed, truncated nor removed.
TEST_F(DirLockTest, AnEntryAlreadyNamedLikeTheLockIsLeftAlone) {
  fs::path file = dir_ / ".__lock__";
  fs::path target = dir_ / "target.txt";
  std::ofstream(target) << "the link's target";
  for (bool link : {false, true}) {
    SCOPED_TRACE(link ? "link" : "file");
    fs::remove(file);
    if (link) {
      fs::create_symlink(target, file);
    } else {
      std::ofstream(file) << "a user's file";
    }
    auto lock = NewDirLock(dir_.string() + "/");
    ASSERT_FALSE(lock.ok());
    EXPECT_EQ(util::ErrnoOf(lock.error()), EEXIST) << lock.error().String();
    EXPECT_EQ(fs::is_symlink(file), link);
    std::ifstream in(link ? target : file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, link ? "the link's target" : "a user's file");
  }
  fs::remove(file);

  // Replaced while held: Unlock leaves the newcomer in place.
  auto lock = NewDirLock(dir_.string());
  ASSERT_TRUE(lock.ok()) << lock.error().String();
  fs::remove(file);
  std::ofstream(file) << "put there meanwhile";
  EXPECT_FALSE((*lock)->Unlock().ok());
  EXPECT_TRUE(fs::exists(file));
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
