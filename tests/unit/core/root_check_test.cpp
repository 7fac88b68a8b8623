// The root checks both engines share: the remote root found again at its path (a trailing slash
// is no move) and under its id, and the local root still holding the databases opened in it.
#include "core/root_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/sync_errors.h"
#include "sdk/errors.h"
#include "support/temp_dir.h"

namespace syncagent::core {
namespace {

using ::testing::_;
using ::testing::Return;
using Verbose = std::pair<model::RemoteFileInfo, model::FileVerboseInfo>;

class MockRemoteFs : public fs::RemoteFs {
 public:
  MOCK_METHOD(model::HashMethod, HashMethod, (), (const, override));
  MOCK_METHOD(util::Result<model::RemoteFileInfo>, GetFileInfo, (int64_t), (override));
  // The alias Verbose keeps the comma of std::pair out of the macro's arguments, which the
  // preprocessor would otherwise split in two.
  MOCK_METHOD(util::Result<Verbose>, GetFileInfoVerbose, (const model::RemotePath&), (override));
  MOCK_METHOD(util::Result<model::RemoteFileInfo>, GetFileInfoWithRelativePath,
              (const model::RemotePath&, const model::Path&), (override));
  MOCK_METHOD(util::Result<std::vector<model::RemoteFileInfo>>, List,
              (const util::Context&, int64_t, fs::ProgressFunc), (override));
  MOCK_METHOD(util::Result<std::vector<model::RemoteFileInfo>>, OrganizationFileList,
              (const util::Context&, int64_t, int64_t), (override));
  MOCK_METHOD(util::Result<model::RemoteFileInfo>, Mkdir,
              (const model::RemotePath&, const std::string&), (override));
  MOCK_METHOD(util::Result<model::RemoteFileInfo>, Move,
              (const model::RemotePath&, const model::RemotePath&, const std::string&), (override));
  MOCK_METHOD(util::Error, Remove, (const model::RemotePath&), (override));
  MOCK_METHOD(util::Result<model::RemoteFileInfo>, Upload,
              (const util::Context&, util::SeekableReader&, int64_t, const model::Hash&,
               const model::RemotePath&, const std::string&, const fs::UploadCallbacks&),
              (override));
  MOCK_METHOD(util::Error, Download,
              (const util::Context&, const model::RemotePath&, int64_t, const std::string&,
               fs::Translator, const fs::DownloadCallbacks&),
              (override));
  MOCK_METHOD(util::Result<bool>, HaveSufficientPermission, (int64_t), (override));
  MOCK_METHOD(util::Result<model::EncryptKeyPair>, GetEncryptKeyPair, (), (override));
  MOCK_METHOD(util::Result<model::EncryptKeyPair>, DecryptKey,
              (int64_t, const model::EncryptKeyPair&), (override));
  MOCK_METHOD(util::Error, BindFileWithEncryptKey, (int64_t, const model::EncryptKeyPair&),
              (override));
  MOCK_METHOD(std::shared_ptr<fs::RemoteFs>, Clone, (), (const, override));
};

const util::Logger kLog("RootCheckTest");

// Builds a successful answer with only the path and the id filled in; the other fields keep their
// defaults, so a case can differ from the configured root in nothing else.
Verbose found(const std::string& path, int64_t id) {
  Verbose v;
  v.first.Path = model::NewPath(path);
  v.first.FileID = id;
  return v;
}

// Feeds one remote answer per case through CheckRemoteRoot. The configured id stays 7, so a
// mismatch comes from either the reported path or a reported id of 8.
TEST(RootCheckTest, RemoteRootPathAndId) {
  struct Case {
    const char* name;
    std::string configured;  // the root as the folder has it (id 7)
    util::Result<Verbose> answer;
    // Left empty when the root must pass; otherwise the sentinel the verdict has to match.
    util::Error want;
    bool lookupFailed;
  };
  // The doubled backslashes are C++ escapes, so the second case configures /backup plus one
  // backslash and still matches /backup. Letter case does count, and an equal path with id 8
  // instead of 7 is a move too. The service's 404001 answer gives the deleted sentinel, not a
  // failed look-up.
  const Case cases[] = {
      {"same path", "/backup", found("/backup", 7), {}, false},
      {"configured with a trailing slash", "/backup\\", found("/backup", 7), {}, false},
      {"reported with a trailing slash", "/a/b", found("/a/b\\", 7), {}, false},
      {"renamed", "/backup", found("/backup-old", 7), ErrRemoteRootMoved, false},
      {"moved below another folder", "/backup", found("/x/backup", 7), ErrRemoteRootMoved, false},
      {"only the letter case differs", "/backup", found("/Backup", 7), ErrRemoteRootMoved, false},
      {"another folder under the id", "/backup", found("/backup", 8), ErrRemoteRootMoved, false},
      {"gone", "/backup", util::Error(sdk::MakeServiceError(404001, "不存在")),
       ErrRemoteRootDeleted, false},
  };
  for (const Case& c : cases) {
    MockRemoteFs remote;
    // A fresh mock per case with WillOnce demands exactly one look-up; a missing or repeated call
    // fails the test.
    EXPECT_CALL(remote, GetFileInfoVerbose(_)).WillOnce(Return(c.answer));
    model::RemotePath root(model::NewPath(c.configured), 7);
    RootVerdict v = CheckRemoteRoot(remote, root, kLog);
    if (c.want.ok()) {
      EXPECT_TRUE(v.ok()) << c.name << ": " << v.err.String();
    } else {
      EXPECT_TRUE(v.err.Is(c.want)) << c.name << ": " << v.err.String();
    }
    // False in each case here, even for the missing root: the service did answer, so the result is
    // a verdict on the root itself.
    EXPECT_EQ(v.lookupFailed, c.lookupFailed) << c.name;
  }
}

// A network error leaves the state of the root unknown, so both checks must raise lookupFailed. A
// plain "no" to the permission question is a real answer and must come back as the permission
// sentinel.
TEST(RootCheckTest, AFailedLookUpIsNoVerdictOnTheRoot) {
  MockRemoteFs remote;
  util::Error network = sdk::MakeNetworkError("请求出错", util::Error("reset"), 104);
  EXPECT_CALL(remote, GetFileInfoVerbose(_)).WillOnce(Return(network));
  // The two actions are used up in order: the first CheckRemoteWritable call gets the network
  // error, the second gets false. Swapping the calls below would swap their expected results.
  EXPECT_CALL(remote, HaveSufficientPermission(7))
      .WillOnce(Return(util::Result<bool>(network)))
      .WillOnce(Return(false));
  model::RemotePath root(model::NewPath("/backup"), 7);
  RootVerdict looked = CheckRemoteRoot(remote, root, kLog);
  EXPECT_TRUE(looked.lookupFailed);
  // The original error comes back unchanged rather than being replaced by one of the root
  // sentinels.
  EXPECT_TRUE(looked.err == network);
  EXPECT_TRUE(CheckRemoteWritable(remote, root, kLog).lookupFailed);
  RootVerdict refused = CheckRemoteWritable(remote, root, kLog);
  EXPECT_FALSE(refused.lookupFailed);
  EXPECT_TRUE(refused.err.Is(ErrInsufficientRemotePermission));
}

TEST(RootCheckTest, SameRootPathIgnoresTrailingSlashesOnly) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // Two trailing backslashes are dropped just like one. The folder2 and /data rows share a prefix
  // with /data/folder, so a comparison by prefix would wrongly accept them.
  const Case cases[] = {
      {"/data/folder", "/data/folder", true},     {"/data/folder\\", "/data/folder", true},
      {"/data/folder", "/data/folder\\\\", true}, {"/", "/", true},
      {"/data/folder", "/data/Folder", false},    {"/data/folder", "/data/folder2", false},
      {"/data/folder", "/data", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SameRootPath(model::NewPath(c.a), model::NewPath(c.b)), c.same) << c.a << " " << c.b;
  }
}

// Keeps a root with one database file and the identity that file had in SetUp. Each test then
// changes the disk and asks whether the path still leads to that same file.
class LocalRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.Path() / "root";
    std::filesystem::create_directories(root_);
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // its identity is taken.
    std::ofstream(root_ / ".sync-u1.db") << "journal";
    auto id = IdentifyOpenFile((root_ / ".sync-u1.db").string(), kLog);
    // Guards the dereference below; a fatal failure in SetUp also keeps the test body from
    // running.
    ASSERT_TRUE(id.has_value());
    open_.push_back(*id);
  }
  // Looks up root_ anew on each call but compares with the identities recorded once in SetUp, so
  // it reflects whatever the test has just done to the disk.
  util::Error check() {
    return CheckLocalRoot(*local_, model::NewPath(root_.string()), open_, kLog);
  }

  testsupport::TempDir tmp_;
  std::filesystem::path root_;
  std::vector<OpenFileId> open_;
  std::shared_ptr<fs::LocalFs> local_ = fs::NewLocalFs();
};

TEST_F(LocalRootTest, TheRootMustStillHoldItsOpenDatabases) {
  EXPECT_TRUE(check().ok());

  // Replaced by another folder at the same path (an unmount looks the same).
  std::filesystem::rename(root_, tmp_.Path() / "unmounted");
  // The path is a valid directory again, yet it is empty, so the existence of the root alone must
  // not satisfy the check.
  std::filesystem::create_directories(root_);
  EXPECT_TRUE(check().Is(ErrLocalRootDeleted));
  // A database of the same name made anew is not the open one either.
  std::ofstream(root_ / ".sync-u1.db") << "journal";
  // Name and content both equal the original's, which leaves the file's identity as the only
  // difference.
  EXPECT_TRUE(check().Is(ErrLocalRootDeleted));

  std::filesystem::remove_all(root_);
  EXPECT_TRUE(check().Is(ErrLocalRootDeleted));
  // Works only because the directory was removed just before; now the path exists but is a regular
  // file.
  std::ofstream(root_) << "a file";
  EXPECT_TRUE(check().Is(ErrLocalRootDeleted));

  // Put back, the root passes again.
  std::filesystem::remove(root_);
  // Renaming keeps the original file, so its identity matches the recorded one again. This is why
  // the root was renamed at the start and not deleted, and it shows that earlier failures leave no
  // lasting mark.
  std::filesystem::rename(tmp_.Path() / "unmounted", root_);
  EXPECT_TRUE(check().ok());
}

}  // namespace
}  // namespace syncagent::core
