// The file-status server over a real socket, answering from a real journal.
#include "shell/file_status_manager.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/folder_helper.h"
#include "platform/local_socket.h"
#include "store/db.h"
#include "support/temp_dir.h"

namespace syncagent::shell {
namespace {

using model::NewPath;
using model::Path;
using namespace std::chrono_literals;

// A helper that answers with its journal; the file-status server needs nothing else.
class JournalHelper : public core::FolderHelper {
 public:
  // The journal is shared with the fixture and with other helpers, so closing it in a test is seen
  // by the server too.
  explicit JournalHelper(std::shared_ptr<store::Db> db) : db_(std::move(db)) {}
  std::shared_ptr<store::Db> GetDb() override { return db_; }
  std::shared_ptr<store::TaskRepo> GetTaskDb() override { return nullptr; }
  std::shared_ptr<store::CommonDb> GetCommonDb() override { return nullptr; }
  Path GetDbFile() override { return NewPath(db_->GetDbPath()); }
  Path GetTaskDbFile() override { return {}; }
  int64_t GetFolderId() override { return 0; }
  void SetFolderId(int64_t) override {}
  model::SyncMode GetSyncMode() override { return model::SyncModeDual; }
  int64_t GetCreateTime() override { return 0; }
  bool IsAutoBackup() override { return false; }
  bool NeedEncrypt() override { return false; }
  std::string GetExtraData() override { return {}; }
  // The empty root does no harm here because the folder's root is passed to RegisterFolder beside
  // the helper.
  Path GetLocalRootPath() override { return {}; }
  Path GetLocalAbsPath(const Path& rel) override { return rel; }
  model::RemotePath GetRemoteRootPath() override { return {}; }
  model::RemotePath GetRemoteAbsPath(const model::RemotePath& rp) override { return rp; }
  bool IsRemotePathFetched() override { return false; }
  void SetRemotePathInfo(const model::PathStack&, const model::FileVerboseInfo&) override {}
  model::FileVerboseInfo GetRemotePathVerboseInfo() override { return {}; }
  model::PathStack GetRemotePathStack() override { return {}; }
  bool IsBlackListFile(const Path&) override { return false; }
  util::Error ChangeBlackListToDirty() override { return {}; }
  bool IsNoSyncPath(const Path&) override { return false; }
  util::Error AddExcludePath(const std::vector<Path>&) override { return {}; }
  util::Error DelExcludePath(const std::vector<Path>&) override { return {}; }
  void ResetSyncPaths(const std::vector<Path>&) override {}
  std::vector<std::string> GetExcludePaths() override { return {}; }
  util::Error MarkDirty(const Path&) override { return {}; }
  void HandleError(const util::Error&) override {}
  void NoticeFileDiscovered(const Path&) override {}
  void NoticeFileFinished(const Path&) override {}

 private:
  std::shared_ptr<store::Db> db_;
};

// A raw socket client that reads lines with a time limit.
class Client {
 public:
  // A constructor cannot use the ASSERT macros, so a failed connect is only recorded and the test
  // has to check Connected() before it goes on.
  explicit Client(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address was zero-filled and one byte is held back, so the copied path stays
    // NUL-terminated.
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    // Success means the connection is queued at the listener; the server may not have accepted it
    // yet.
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  }
  ~Client() { ::close(fd_); }
  bool Connected() const { return connected_; }

  void Write(std::string_view s) {
    // MSG_NOSIGNAL turns a write to a closed connection into a failed send, where SIGPIPE would
    // end the whole test program. The ASSERT leaves only this method, and the calling test runs
    // on.
    ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
  }

  // The next line without its "\n"; nothing on timeout or end of stream.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = 3s) {
    // One deadline covers the whole call, so a line that arrives in small pieces cannot extend the
    // wait.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // The buffer is searched before the socket is read, because one recv may bring several
      // lines. Without this the second of two answers would wait for new data.
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // A remainder under one millisecond is cut to 0 and counts as expired. This also keeps a
      // negative timeout from poll, which would take it as no limit.
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      // On a timeout the bytes read so far stay in the buffer, and the next call continues the
      // same line.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[4096];
      ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
      // Zero means the peer closed the connection and a negative value means an error; both end
      // the stream for this client.
      if (n <= 0) {
        eof_ = true;
        return std::nullopt;
      }
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  // Reads until the server closes the connection (true) or the time runs out.
  bool WaitClosed(std::chrono::milliseconds timeout = 5s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!eof_ && std::chrono::steady_clock::now() < deadline) {
      // Lines already received are dropped so that ReadLine has to go back to the socket, where
      // the end of the stream shows up. The short timeout lets the loop check its own deadline
      // again.
      buf_.clear();
      ReadLine(100ms);
    }
    return eof_;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  // Tells a closed connection from a mere timeout, since ReadLine returns nothing for both.
  bool eof_ = false;
  // Holds bytes received but not yet returned, possibly several lines and the start of another.
  std::string buf_;
};

class FileStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = NewPath((dir_ / "folder").string());
    std::filesystem::create_directories(root_.String());
    auto db = store::NewDb((dir_ / "journal.db").string());
    ASSERT_TRUE(db.ok()) << db.error().String();
    db_ = std::shared_ptr<store::Db>(std::move(*db));
    // Only the journal gets this entry; no such file is created on disk, so a synced status has to
    // come from the record.
    model::DbFileInfo synced;
    synced.Path = NewPath("docs/synced.txt");
    synced.Filename = "synced.txt";
    ASSERT_TRUE(db_->SetRecord(synced).ok());
    // The socket lies in the test's own temporary directory, so tests do not meet on one path.
    options_.socketPath = (dir_ / "fs.sock").string();
    manager_ = NewFileStatusManager(options_);
    ASSERT_TRUE(manager_->Start().ok());
    manager_->RegisterFolder({root_, std::make_shared<JournalHelper>(db_)});
  }

  Path inRoot(std::string_view rel) { return root_.NewChild(rel); }
  // Expected wire line for a file under the root. The numbers used in these tests are 0 for
  // unknown, 1 for syncing and 2 for synced.
  std::string statusLine(std::string_view rel, int status) {
    return "FILE_STATUS:" + inRoot(rel).String() + ":" + std::to_string(status);
  }

  // Members are destroyed in reverse order, so the manager goes first, while its journal and this
  // directory still exist. Moving this below them would remove the files while they are in use.
  testsupport::TempDir dir_{"file-status"};
  Path root_;
  std::shared_ptr<store::Db> db_;
  FileStatusSettings options_;
  std::unique_ptr<FileStatusManager> manager_;
};

TEST_F(FileStatusTest, StatusOfPaths) {
  // The name starts with the whole root path ("folder-other" against "folder"), so a plain string
  // prefix test would wrongly find the synced record for it.
  auto sibling = NewPath(root_.String() + "-other");
  std::filesystem::create_directories(sibling.String());
  struct Case {
    Path path;
    FileSyncStatus want;
  } cases[] = {
      {NewPath("/nowhere/at/all"), fileSyncStatusNone},
      {sibling.NewChild("docs/synced.txt"), fileSyncStatusNone},  // name only begins the same
      {root_, fileSyncStatusSynced},
      {inRoot("docs/synced.txt"), fileSyncStatusSynced},
      {inRoot("docs/new.txt"), fileSyncStatusNone},
  };
  for (const auto& c : cases) EXPECT_EQ(manager_->GetFileStatus(c.path), c.want) << c.path.String();

  // Dirty files are named relative to their root, while GetFileStatus takes the absolute path.
  manager_->AddDirtyFile(root_, NewPath("docs/new.txt"));
  EXPECT_EQ(manager_->GetFileStatus(inRoot("docs/new.txt")), fileSyncStatusSyncing);
  // A single syncing file makes the whole folder syncing, and removing it below brings the folder
  // back to synced.
  EXPECT_EQ(manager_->GetFileStatus(root_), fileSyncStatusSyncing);
  manager_->DelDirtyFile(root_, NewPath("docs/new.txt"));
  EXPECT_EQ(manager_->GetFileStatus(root_), fileSyncStatusSynced);

  // A journal that cannot answer means "not known to be synced".
  db_->CloseDb();
  // The record for this file was found earlier in the test, so only the closed journal can change
  // the answer.
  EXPECT_EQ(manager_->GetFileStatus(inRoot("docs/synced.txt")), fileSyncStatusSyncing);
}

TEST_F(FileStatusTest, ProtocolOverTheSocket) {
  auto second = NewPath((dir_ / "second").string());
  // The second folder is registered before the client connects, so the greeting has to list both.
  manager_->RegisterFolder({second, std::make_shared<JournalHelper>(db_)});

  Client c(options_.socketPath);
  ASSERT_TRUE(c.Connected());
  // The server sends the folder list on connecting, without a request. It must be read first or it
  // would be taken for the first answer.
  auto hello = c.ReadLine();
  ASSERT_TRUE(hello.has_value());
  // Both folders on one line, in no particular order.
  EXPECT_TRUE(*hello == "NEW_FOLDERS:" + root_.String() + "," + second.String() ||
              *hello == "NEW_FOLDERS:" + second.String() + "," + root_.String())
      << *hello;

  // A request split across writes is answered once complete; "\r\n" is accepted.
  std::string request = "FILE_STATUS:" + inRoot("docs/synced.txt").String() + "\r\n";
  c.Write(request.substr(0, 7));
  // The wait shows that a partial request gets no answer, and it also keeps the two writes apart
  // so the server has to join them.
  EXPECT_FALSE(c.ReadLine(200ms).has_value());
  c.Write(request.substr(7));
  EXPECT_EQ(c.ReadLine(), statusLine("docs/synced.txt", 2));

  // Two requests in one write get two answers; malformed and unknown lines get none.
  c.Write(":no-command\nnocolon\nHELLO:x\nFILE_STATUS:" + inRoot("a").String() +
          "\nFILE_STATUS:" + root_.String() + "\n");
  // Getting the answer for "a" next proves that the three lines before it were skipped, without
  // waiting for a timeout. The file has no record, hence 0.
  EXPECT_EQ(c.ReadLine(), statusLine("a", 0));
  EXPECT_EQ(c.ReadLine(), "FILE_STATUS:" + root_.String() + ":2");

  // Unasked lines.
  manager_->AddDirtyFile(root_, NewPath("b.txt"));
  EXPECT_EQ(c.ReadLine(), statusLine("b.txt", 1));
  manager_->DelDirtyFile(root_, NewPath("b.txt"));
  // The journal has no record of b.txt, yet a file taken off the list this way is announced as
  // synced.
  EXPECT_EQ(c.ReadLine(), statusLine("b.txt", 2));
  auto third = NewPath((dir_ / "third").string());
  manager_->RegisterFolder({third, std::make_shared<JournalHelper>(db_)});
  // Clients already connected are told only of the new folder, not the full list again.
  EXPECT_EQ(c.ReadLine(), "NEW_FOLDERS:" + third.String());

  // A folder that goes away takes its syncing files with it: they are announced as unknown.
  manager_->AddDirtyFile(third, NewPath("x"));
  EXPECT_EQ(c.ReadLine(), "FILE_STATUS:" + third.NewChild("x").String() + ":1");
  manager_->UnregisterFolder(third);
  // The folder's removal is announced before the status of its files, and the reads here depend on
  // that order.
  EXPECT_EQ(c.ReadLine(), "REMOVE_FOLDER:" + third.String());
  EXPECT_EQ(c.ReadLine(), "FILE_STATUS:" + third.NewChild("x").String() + ":0");

  // A cancelled pass: its files leave the set and their real status is announced.
  manager_->AddDirtyFile(root_, NewPath("docs/synced.txt"));
  EXPECT_EQ(c.ReadLine(), statusLine("docs/synced.txt", 1));
  manager_->ClearDirtyFiles(root_);
  // The 2 agrees with the journal, which has a record of this file.
  EXPECT_EQ(c.ReadLine(), statusLine("docs/synced.txt", 2));
  EXPECT_EQ(manager_->GetFileStatus(root_), fileSyncStatusSynced);

  // A path with a line break is never sent.
  manager_->AddDirtyFile(root_, NewPath("bad\nname"));
  manager_->AddDirtyFile(root_, NewPath("good"));
  // A line break would split the message in two for the reader. Receiving "good" as the next line
  // shows that nothing was sent for the path before it.
  EXPECT_EQ(c.ReadLine(), statusLine("good", 1));
}

TEST_F(FileStatusTest, OverLongLineClosesTheClient) {
  Client c(options_.socketPath);
  ASSERT_TRUE(c.Connected());
  // Reading the greeting first shows that the server has taken the client in before the long line
  // is sent.
  ASSERT_TRUE(c.ReadLine().has_value());
  // No line break is sent, so the server has to act on the number of bytes alone and cannot wait
  // for the line to end.
  c.Write("FILE_STATUS:" + std::string(options_.maxLineBytes + 10, 'x'));
  EXPECT_TRUE(c.WaitClosed());
}

TEST(FileStatusServer, ClientThatDoesNotReadIsDroppedOthersGoOn) {
  testsupport::TempDir dir("file-status");
  FileStatusSettings options;
  options.socketPath = (dir / "fs.sock").string();
  // A short queue and a short send timeout make the server give up on the stuck client within the
  // test.
  options.maxQueuedLines = 16;
  options.sendTimeout = 300ms;
  auto manager = NewFileStatusManager(options);
  ASSERT_TRUE(manager->Start().ok());
  Path root = NewPath((dir / "f").string());
  // No helper is needed, as this test only announces dirty files and asks for no status that would
  // need a journal.
  manager->RegisterFolder({root, nullptr});

  Client stuck(options.socketPath);
  Client reader(options.socketPath);
  ASSERT_TRUE(stuck.Connected() && reader.Connected());
  // Only the reader takes its greeting; the stuck client reads nothing until the final check.
  ASSERT_TRUE(reader.ReadLine().has_value());
  // Give the server a moment to take both clients in.
  std::this_thread::sleep_for(100ms);

  // Long lines fill the stuck client's socket buffer, then its queue.
  std::string name(2000, 'n');
  auto start = std::chrono::steady_clock::now();
  int received = 0;
  for (int i = 0; i < 2000; ++i) {
    // The number makes each path different. At over 2000 bytes a line, 2000 lines come to more
    // than 4 MB, far beyond the 16 lines the queue may hold.
    manager->AddDirtyFile(root, NewPath(name + std::to_string(i)));
    // Taking one line after each addition keeps the reader's own queue short, so it is not dropped
    // like the other client.
    if (reader.ReadLine().has_value()) ++received;
  }
  // The engine side never waited for the stuck client.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_EQ(received, 2000);
  // WaitClosed first has to drain the lines left in the socket buffer before it can see the end of
  // the stream.
  EXPECT_TRUE(stuck.WaitClosed());
  manager->Stop();
}

TEST(LocalSocket, PrivateStaleAndLive) {
  testsupport::TempDir dir("local-socket");
  std::string path = (dir / "s.sock").string();
  {
    auto first = platform::ListenLocal(path);
    ASSERT_TRUE(first.ok()) << first.error().String();
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    // The mask removes the file type bits, leaving 0600: only the owner may read or write the
    // socket, and so connect to it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A live socket is never taken over.
    auto second = platform::ListenLocal(path);
    // The first listener is still in scope here, which is what makes the socket live.
    EXPECT_FALSE(second.ok());
  }
  // Dropping the listener removed its file. A crashed process leaves a bound file that nobody
  // listens on: that one is replaced.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  // bind creates the socket file, and closing the descriptor does not remove it. As listen is not
  // called, this gives the same leftover as a crash.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ::close(fd);
  auto again = platform::ListenLocal(path);
  ASSERT_TRUE(again.ok()) << again.error().String();
  (*again)->Close();
  // Close removes the socket file at once, while the listener object still exists.
  EXPECT_NE(::access(path.c_str(), F_OK), 0);

  // A regular file in the way is not removed.
  { std::ofstream(path) << "keep"; }
  EXPECT_FALSE(platform::ListenLocal(path).ok());
  // The refusal alone is not enough: the file must also still be there afterwards.
  EXPECT_EQ(::access(path.c_str(), F_OK), 0);
}

TEST(LocalSocket, PrivateDirectoryIsCheckedNotTrusted) {
  testsupport::TempDir dir("runtime");
  // Mode 0700 is set outright so that the first call accepts the directory whatever mode it was
  // created with.
  std::filesystem::permissions(dir.Path(), std::filesystem::perms::owner_all);
  ::setenv("XDG_RUNTIME_DIR", dir.String().c_str(), 1);
  auto p = platform::PrivateSocketPath("x.sock");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, dir.String() + "/x.sock");
  // A runtime directory open to others is not used.
  std::filesystem::permissions(dir.Path(), std::filesystem::perms::others_read,
                               std::filesystem::perm_options::add);
  p = platform::PrivateSocketPath("x.sock");
  ASSERT_TRUE(p.ok());
  // One added read bit for others, making the mode 0704, is enough for another directory to be
  // chosen; the call still succeeds.
  EXPECT_NE(*p, dir.String() + "/x.sock");
  struct stat st {};
  // lstat looks at the directory entry itself, so a symbolic link to a private directory would not
  // pass for one.
  ASSERT_EQ(::lstat(std::filesystem::path(*p).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
}  // namespace syncagent::shell
