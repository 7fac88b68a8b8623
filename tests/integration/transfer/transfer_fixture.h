// The transfer controller against drive-emulator, once per storage mode ("local" and "oss"): one
// emulator per mode for the whole binary, and per test a fresh holder (its own transfer and
// common databases), a remote folder of its own, local folders, a recording reporter and a
// controller with shrunken intervals. An HTTP client wrapper counts requests and the content
// requests in flight at once (uploads: the direct upload or an object-store part).
//
// Threads: the fixture belongs to the test's thread; the counting client is shared with the
// controller's workers and locks itself.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "fs/remote_fs.h"
#include "sdk/api.h"
#include "sdk/crypto.h"
#include "store/common_db.h"
#include "store/task_repo.h"
#include "support/emulator.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "support/transfer/test_holder.h"
#include "transfer/file_transfer.h"
#include "util/read_file.h"
#include "util/text_case.h"
#include "util/url.h"

namespace syncagent::transfer {

namespace stdfs = std::filesystem;

// Counting happens before and after the call to the wrapped client, and the lock is free during
// the call itself. Workers can therefore overlap in inner_->Do, which is what lets MaxInFlight
// rise above one.
class CountingClient final : public sdk::HttpClient {
 public:
  util::Result<sdk::HttpResponse> Do(sdk::HttpRequest req) override {
    auto u = util::ParseUrl(req.Url);
    std::string key = req.Method + " " + (u.ok() ? u->Path : std::string("?"));
    // Decided before req is moved into the inner client, because its method cannot be relied on
    // afterwards. The same flag drives both the increment and the decrement, which keeps inFlight_
    // balanced.
    bool content = key == "POST /upload/file" || req.Method == "PUT";
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++counts_[key];
      if (req.Method == "PUT") ++puts_;
      if (key == "GET /download/file") {
        // A request without a Range header still adds an entry, so ranges_ holds one element per
        // content download, in the order the requests took the lock.
        std::string range = "<none>";
        for (auto& [k, v] : req.Headers) {
          if (k == "Range") range = v;
        }
        ranges_.push_back(range);
      }
      // The short circuit leaves inFlight_ alone for other requests. With inFlight_ and
      // maxInFlight_ both 2, a third content request makes them 3; when it ends inFlight_ falls to
      // 2 and the maximum stays 3.
      if (content && ++inFlight_ > maxInFlight_) maxInFlight_ = inFlight_;
    }
    auto r = inner_->Do(std::move(req));
    if (content) {
      std::lock_guard<std::mutex> lock(mu_);
      --inFlight_;
    }
    return r;
  }
  // The key is the method, a space and the URL path, such as "GET /download/file". A key not seen
  // since the last Reset gives 0.
  int Count(const std::string& key) {
    std::lock_guard<std::mutex> lock(mu_);
    return counts_[key];
  }
  std::vector<std::string> Ranges() {
    std::lock_guard<std::mutex> lock(mu_);
    return ranges_;
  }
  int Puts() {
    std::lock_guard<std::mutex> lock(mu_);
    return puts_;
  }
  int MaxInFlight() {
    std::lock_guard<std::mutex> lock(mu_);
    return maxInFlight_;
  }
  void Reset() {
    std::lock_guard<std::mutex> lock(mu_);
    counts_.clear();
    ranges_.clear();
    puts_ = 0;
    // Requests may still be running, so the new maximum starts from their number. inFlight_ itself
    // is kept, since their later decrements would otherwise take it below zero.
    maxInFlight_ = inFlight_;
  }

 private:
  std::shared_ptr<sdk::HttpClient> inner_ = sdk::NewHttpClient();
  // Guards the counters below, but not inner_, which must accept concurrent calls.
  std::mutex mu_;
  std::map<std::string, int> counts_;
  int puts_ = 0;
  std::vector<std::string> ranges_;
  int inFlight_ = 0;
  int maxInFlight_ = 0;
};

// Content of a tree: relative path → file content, or "<dir>".
using Tree = std::map<std::string, std::string>;

// Repeatable binary content: with seed 0 the first three bytes are 0, 131 and 6 (262 & 0xff). The
// i / 7 term stops the bytes from repeating every 256 positions; they repeat after 1792. Seeds
// that differ by a multiple of 256 give the same content.
inline std::string Pattern(size_t n, int seed = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7 + seed) & 0xff);
  return s;
}

// SetUp prepares the holder and the remote folder but no controller. A test first places its
// files, then calls start, submits with upload or download, and waits with waitIdle or waitFor.
// The test parameter is handed to the emulator as its storage mode and also selects the digest.
class TransferIT : public ::testing::TestWithParam<std::string> {
 protected:
  static void TearDownTestSuite() {
    for (auto& [mode, emu] : emus_) delete emu;
    // Without this, emulator() would hand a deleted pointer to a later suite, since it starts a
    // new emulator only when the entry is null.
    emus_.clear();
  }

  bool oss() const { return GetParam() == "oss"; }

  // The emulator of this test: by default the one of its storage mode, shared by the binary.
  virtual testsupport::Emulator* emulator() {
    // A reference into the map: a missing mode is inserted as null, and the assignment below
    // stores the new emulator for the tests that follow.
    auto& emu = emus_[GetParam()];
    if (emu == nullptr) emu = new testsupport::Emulator(emulatorOptions());
    return emu;
  }
  testsupport::EmulatorOptions emulatorOptions() const {
    return {.storage = GetParam(), .users = {"alice:pw-alice"}, .testIdentity = false};
  }

  void SetUp() override {
    emu_ = emulator();
    auto holder = testsupport::TestHolder::Make(
        {emu_->Base(), "alice", "pw-alice", data_.String(), client_});
    ASSERT_TRUE(holder.ok()) << holder.error().String();
    holder_ = *holder;
    remoteFs_ = holder_->RemoteFs();
    auto root = holder_->Api()->FileInfo(0, std::nullopt);
    ASSERT_TRUE(root.ok()) << root.error().String();
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // GoogleTest names a parameterized test like "Uploads/0"; only "Uploads" is kept, so the
    // folder name holds no slash. A name without a slash stays whole, as find then returns npos.
    name = name.substr(0, name.find('/'));
    auto dir = remoteFs_->Mkdir(model::RemotePath(model::NewPath("/"), root->Metadata.Id), name);
    ASSERT_TRUE(dir.ok()) << dir.error().String();
    folder_ = model::RemotePath(dir->Path, dir->FileID);
    repo_ = *holder_->GetTransferDb();
    common_ = *holder_->CommonDb();
    // Comes last so that the requests made while setting up do not show in the test's counts.
    client_->Reset();
  }

  void TearDown() override {
    controller_.reset();
    if (emu_ != nullptr) {
      // The emulator outlives the test, so faults left in place would hit the next one.
      EXPECT_TRUE(emu_->ClearFaults().ok());
    }
  }

  FileTransferSettings fast() {
    FileTransferSettings s;
    s.loopDelay = std::chrono::milliseconds(10);
    s.networkPoll = std::chrono::milliseconds(20);
    s.busyPoll = std::chrono::milliseconds(200);
    s.dbErrorPoll = std::chrono::milliseconds(50);
    s.retryDelays = {std::chrono::milliseconds(50), std::chrono::milliseconds(100)};
    s.encryptTempDir = (tmp_ / "enc").string();
    s.progress = progress_;
    return s;
  }

  // A failed ASSERT leaves only this function, so the test continues with controller_ unchanged.
  // On a second start the new controller is created before the old one is released; reset
  // controller_ first if they must not coexist.
  void start(FileTransferSettings s) {
    auto c = NewFileTransfer(holder_, std::move(s));
    ASSERT_TRUE(c.ok()) << c.error().String();
    controller_ = *c;
  }
  void start() { start(fast()); }

  static bool waitFor(const std::function<bool()>& pred,
                      std::chrono::milliseconds limit = std::chrono::seconds(120)) {
    return testsupport::Eventually(pred, limit);
  }
  // The loop has nothing left to do.
  bool waitIdle() {
    return waitFor([&] { return controller_->Status() == TransferStatusIdle; });
  }

  // A dest of 0 stands for the test's own folder. newName is given to every item, so a non-empty
  // one suits a single path. The controller must have been started.
  util::Error upload(const std::vector<std::string>& paths, int64_t dest = 0, bool encrypt = false,
                     const std::string& newName = "") {
    TransferRequest r;
    r.Direction = model::Direction::Up;
    r.Encrypt = encrypt;
    r.Dest.FileId = dest == 0 ? folder_.FileID : dest;
    for (const auto& p : paths) r.Items.push_back({.Path = p, .NewName = newName});
    return controller_->ProcessTransferRequest(r);
  }
  util::Error download(const std::vector<int64_t>& ids, const std::string& dir,
                       bool autoRename = false, const std::string& newName = "") {
    TransferRequest r;
    r.Direction = model::Direction::Down;
    r.Dest.DirPath = dir;
    for (int64_t id : ids) {
      r.Items.push_back({.FileId = id, .AutoRename = autoRename, .NewName = newName});
    }
    return controller_->ProcessTransferRequest(r);
  }

  // Local files.
  static void writeFile(const stdfs::path& p, const std::string& content) {
    stdfs::create_directories(p.parent_path());
    // The temporary stream closes at the end of the statement, so the content is flushed before a
    // test reads or uploads the file.
    std::ofstream(p, std::ios::binary) << content;
  }
  static void writeTree(const stdfs::path& root, const Tree& tree) {
    for (const auto& [rel, content] : tree) {
      // The marker is needed only for empty directories, as writeFile creates the parents of
      // files.
      if (content == "<dir>") {
        stdfs::create_directories(root / rel);
      } else {
        writeFile(root / rel, content);
      }
    }
  }
  static Tree readTree(const stdfs::path& root) {
    Tree out;
    for (auto it = stdfs::recursive_directory_iterator(root);
         it != stdfs::recursive_directory_iterator(); ++it) {
      std::string rel = it->path().lexically_relative(root).string();
      // Tested first because is_directory and is_regular_file follow links and would report the
      // target's type.
      if (it->is_symlink()) {
        out[rel] = "<link>";
      } else if (it->is_directory()) {
        out[rel] = "<dir>";
      } else if (it->is_regular_file()) {
        out[rel] = util::ReadFile(it->path().string()).value_or("<unreadable>");
      } else {
        out[rel] = "<other>";
      }
    }
    return out;
  }

  // Remote entries.
  std::string digest(const std::string& content) const {
    return oss() ? sdk::Md5Hex(content) : sdk::Sha1Hex(content);
  }
  util::Result<model::RemoteFileInfo> putRemote(int64_t parent, const std::string& name,
                                                const std::string& content) {
    util::StringReader r(content);
    return remoteFs_->Upload(util::Context::Background(), r, static_cast<int64_t>(content.size()),
                             model::Hash(oss() ? "md5" : "sha1", digest(content)),
                             model::RemotePath(model::NewPath("/"), parent), name, {});
  }
  int64_t mkdirRemote(int64_t parent, const std::string& name) {
    auto d = remoteFs_->Mkdir(model::RemotePath(model::NewPath("/"), parent), name);
    EXPECT_TRUE(d.ok()) << d.error().String();
    return d.ok() ? d->FileID : -1;
  }
  // Builds `tree` under remote folder `parent`.
  void putRemoteTree(int64_t parent, const Tree& tree) {
    // Top-level entries have an empty parent path, hence the "" key. The map's order puts "a"
    // before "a/b", so a folder's id is known when its children come. Unlike in writeTree, each
    // directory needs its own "<dir>" entry, or dirs.at throws.
    std::map<std::string, int64_t> dirs{{"", parent}};
    for (const auto& [rel, content] : tree) {
      stdfs::path p(rel);
      int64_t under = dirs.at(p.parent_path().string());
      if (content == "<dir>") {
        dirs[rel] = mkdirRemote(under, p.filename().string());
      } else {
        auto up = putRemote(under, p.filename().string(), content);
        ASSERT_TRUE(up.ok()) << up.error().String();
      }
    }
  }
  // The remote tree below `folderId`: files as "<size>:<digest>", directories as "<dir>".
  Tree remoteTree(int64_t folderId, const std::string& prefix = "") {
    Tree out;
    auto list = remoteFs_->List(util::Context::Background(), folderId, nullptr);
    EXPECT_TRUE(list.ok()) << list.error().String();
    if (!list.ok()) return out;
    for (const auto& e : *list) {
      std::string rel = prefix.empty() ? e.Filename : prefix + "/" + e.Filename;
      if (e.IsDir()) {
        out[rel] = "<dir>";
        // The recursion passes rel as the prefix, so nested keys such as "a/b" arrive complete and
        // are merged unchanged.
        for (auto& kv : remoteTree(e.FileID, rel)) out.insert(kv);
      } else {
        // Lower case, to match the digests that asRemote builds.
        out[rel] = std::to_string(e.Size) + ":" + util::AsciiLower(e.Hash.String());
      }
    }
    return out;
  }
  // A local tree in the form remoteTree gives.
  Tree asRemote(const Tree& local) const {
    Tree out;
    for (const auto& [rel, content] : local) {
      // A file containing "hello" becomes "5:" plus its digest. Markers from readTree other than
      // "<dir>" would be hashed as if they were content.
      out[rel] = content == "<dir>" ? content
                                    : std::to_string(content.size()) + ":" + digest(content);
    }
    return out;
  }
  // Looks at one level only and returns an error for a missing name without failing the test, so
  // it can be polled inside waitFor.
  util::Result<model::RemoteFileInfo> remoteChild(int64_t folderId, const std::string& name) {
    auto list = remoteFs_->List(util::Context::Background(), folderId, nullptr);
    if (!list.ok()) return list.error();
    for (const auto& e : *list) {
      if (e.Filename == name) return e;
    }
    return util::Error("no remote entry " + name);
  }
  // The stored bytes of a remote file, as the service holds them (no decryption).
  std::string rawContent(const model::RemoteFileInfo& f) {
    std::string target = (tmp_ / ("raw-" + std::to_string(f.FileID))).string();
    util::Error err = remoteFs_->Download(util::Context::Background(),
                                          model::RemotePath(f.Path, f.FileID), f.Size, target,
                                          nullptr, {});
    EXPECT_TRUE(err.ok()) << err.String();
    // An empty file and a failed read both give ""; a failed download is recorded above.
    return util::ReadFile(target).value_or("");
  }

  std::vector<model::AutoBackupLog> logs() {
    auto l = common_->GetSyncLogs(0, 100000, 5);
    EXPECT_TRUE(l.ok());
    return l.ok() ? *l : std::vector<model::AutoBackupLog>{};
  }
  // The sync-log rows by path: the message ("" on success).
  std::map<std::string, std::string> logByPath() {
    std::map<std::string, std::string> out;
    // A later row for the same path replaces an earlier one; use logs() to count rows.
    for (auto& l : logs()) out[l.Path] = l.Msg;
    return out;
  }

  // Static because GoogleTest builds a new fixture object for each test. The map owns the
  // emulators, and TearDownTestSuite deletes them.
  static inline std::map<std::string, testsupport::Emulator*> emus_;
  testsupport::Emulator* emu_ = nullptr;
  std::shared_ptr<CountingClient> client_ = std::make_shared<CountingClient>();
  // Declared before holder_ and controller_, so on destruction the fixture releases those two
  // before the directories they work in.
  testsupport::TempDir data_{"transfer-data"};
  testsupport::TempDir tmp_{"transfer-tmp"};
  testsupport::TempDir local_{"transfer-local"};
  std::shared_ptr<testsupport::TestHolder> holder_;
  std::shared_ptr<fs::RemoteFs> remoteFs_;
  std::shared_ptr<store::TaskRepo> repo_;
  std::shared_ptr<store::CommonDb> common_;
  std::shared_ptr<testsupport::RecordingProgress> progress_ =
      std::make_shared<testsupport::RecordingProgress>();
  model::RemotePath folder_;
  std::shared_ptr<FileTransfer> controller_;
};

}  // namespace syncagent::transfer
