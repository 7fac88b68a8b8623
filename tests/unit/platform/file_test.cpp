#include "platform/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "platform/file_stat.h"
#include "support/temp_dir.h"

namespace syncagent::platform {
namespace {

namespace fs = std::filesystem;

class FileTest : public ::testing::Test {
 protected:
  std::string In(const std::string& rel) { return (dir_ / rel).string(); }

  testsupport::TempDir temp_{"file"};
  const fs::path dir_ = temp_.Path();
};

TEST_F(FileTest, PositionedAndSequentialIo) {
  auto f = OpenFile(In("f"), kOpenReadWrite | kOpenCreate | kOpenExclusive, 0600);
  ASSERT_TRUE(f.ok()) << f.error().String();
  ASSERT_TRUE(f->Write("hello world").ok());
  ASSERT_TRUE(f->WriteAt("W", 6).ok());
  EXPECT_EQ(*f->Size(), 11);
  char buf[32];
  EXPECT_EQ(*f->ReadAt(buf, 5, 6), 5u);
  EXPECT_EQ(std::string(buf, 5), "World");
  EXPECT_EQ(*f->Seek(0, Whence::kStart), 0);
  EXPECT_EQ(*f->Read(buf, sizeof buf), 11u);
  EXPECT_EQ(*f->Read(buf, sizeof buf), 0u);  // end of file
  ASSERT_TRUE(f->Truncate(5).ok());
  EXPECT_EQ(*f->Seek(0, Whence::kEnd), 5);
  ASSERT_TRUE(f->Sync().ok());
  ASSERT_TRUE(f->Close().ok());
  EXPECT_TRUE(f->Close().ok());

  auto again = OpenFile(In("f"), kOpenWriteOnly | kOpenCreate | kOpenExclusive, 0600);
  ASSERT_FALSE(again.ok());
  EXPECT_NE(again.error().String().find("open " + In("f")), std::string::npos);

  auto app = OpenFile(In("f"), kOpenWriteOnly | kOpenAppend, 0);
  ASSERT_TRUE(app->Write("!").ok());
  auto trunc = OpenFile(In("f"), kOpenWriteOnly | kOpenTruncate, 0);
  ASSERT_TRUE(trunc.ok());
  EXPECT_EQ(*trunc->Size(), 0);
}

TEST_F(FileTest, MovedFileKeepsItsDescriptor) {
  auto f = OpenFile(In("a"), kOpenWriteOnly | kOpenCreate, 0644);
  File moved = std::move(f).value();
  EXPECT_TRUE(moved.IsOpen());
  EXPECT_EQ(moved.Name(), In("a"));
  EXPECT_TRUE(moved.Write("x").ok());
}

TEST_F(FileTest, DirectoryOperations) {
  ASSERT_TRUE(MakeDir(In("d"), 0700).ok());
  EXPECT_EQ(util::ErrnoOf(MakeDir(In("d"), 0700)), EEXIST);
  std::ofstream(In("d/x")) << "x";
  ASSERT_TRUE(Rename(In("d"), In("e")).ok());
  EXPECT_TRUE(*Exists(In("e/x")));
  EXPECT_FALSE(*Exists(In("d")));
  EXPECT_TRUE(IsNotExist(Rename(In("d"), In("f"))));

  DirReader reader;
  ASSERT_TRUE(reader.Open(In("e")).ok());
  auto names = reader.Read(10);
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(*names, std::vector<std::string>{"x"});
  EXPECT_TRUE(reader.Read(10)->empty());
  EXPECT_TRUE(IsNotExist(DirReader().Open(In("nope"))));

  ASSERT_TRUE(RemoveAll(In("e")).ok());
  EXPECT_FALSE(*Exists(In("e")));
  EXPECT_TRUE(RemoveAll(In("e")).ok());
}

// What an upload opens must be the regular file itself: a link is refused, a pipe does not block,
// and the status comes from the open descriptor.
TEST_F(FileTest, NoFollowNonBlockAndStatOfTheOpenFile) {
  std::ofstream(In("real")) << "abc";
  fs::create_symlink(In("real"), In("link"));
  auto viaLink = OpenFile(In("link"), kOpenReadOnly | kOpenNoFollow, 0);
  ASSERT_FALSE(viaLink.ok());
  EXPECT_EQ(util::ErrnoOf(viaLink.error()), ELOOP);

  auto f = OpenFile(In("real"), kOpenReadOnly | kOpenNoFollow | kOpenNonBlock, 0);
  ASSERT_TRUE(f.ok()) << f.error().String();
  auto st = f->Stat();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->kind, EntryKind::kRegular);
  EXPECT_EQ(st->size, 3);
  EXPECT_EQ(st->inode, *Inode(In("real")));

  ASSERT_EQ(::mkfifo(In("fifo").c_str(), 0600), 0);
  auto pipe = OpenFile(In("fifo"), kOpenReadOnly | kOpenNoFollow | kOpenNonBlock, 0);
  ASSERT_TRUE(pipe.ok()) << pipe.error().String();  // returns at once, no writer needed
  EXPECT_EQ(pipe->Stat()->kind, EntryKind::kOther);
}

TEST_F(FileTest, RenameNoReplaceKeepsAnExistingTarget) {
  std::ofstream(In("a")) << "new";
  std::ofstream(In("b")) << "old";
  util::Error err = RenameNoReplace(In("a"), In("b"));
  EXPECT_TRUE(IsExist(err)) << err.String();
  std::ifstream b(In("b"));
  std::string text((std::istreambuf_iterator<char>(b)), {});
  EXPECT_EQ(text, "old");
  EXPECT_TRUE(*Exists(In("a")));
  ASSERT_TRUE(RenameNoReplace(In("a"), In("c")).ok());
  EXPECT_FALSE(*Exists(In("a")));
  EXPECT_TRUE(*Exists(In("c")));
  ASSERT_TRUE(MakeDir(In("d"), 0700).ok());
  EXPECT_TRUE(RenameNoReplace(In("d"), In("e")).ok());
}

}  // namespace
}  // namespace syncagent::platform
