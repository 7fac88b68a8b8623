// The rig of every end-to-end two-way test: the engine of SyncRig with the real propagator and a
// common database for the sync log, run the way the folder runs it (the dirty paths of a pass go
// into the next pass's change set), and the checks every scenario ends with:
//
//   change one or both sides → Converge (passes until one decides nothing) → ExpectInSync (both
//   trees equal, file contents byte for byte, and the journal describing exactly that state) →
//   ExpectQuiet (a pass driven by times and a full walk both decide nothing).
//
// Remote helpers whose names start with "R" forget the cached folder ids first, since passes
// create and delete remote folders behind the rig's back. CountTransfers counts the content
// requests the emulator serves (uploads, flash uploads, downloads) through counting fault rules.
// Threads: as SyncRig.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>

#include "fs/ignore.h"
#include "fs/safe_names.h"
#include "integration/sync/sync_rig.h"
#include "store/common_db.h"

namespace syncagent::sync {

class TwoWayRig : public SyncRig {
 public:
  struct Entry {
    bool dir = false;
    std::string content;
    friend bool operator==(const Entry&, const Entry&) = default;
  };
  using Tree = std::map<std::string, Entry>;

 protected:
  void SetUp() override {
    SyncRig::SetUp();
    if (HasFatalFailure()) return;
    realPropagator_ = PropagatorSettings{};
    attachCommonDb();
  }

  // A new engine and journal connection over the same folder, as after a process restart.
  void Restart() {
    openEngine();
    attachCommonDb();
  }

  static core::ChangedFiles Everything() { return {model::Path()}; }

  // One pass the way the folder runs it: dirty paths join the change set and are cleared after.
  PassResult SyncPass(core::ChangedFiles changed) {
    auto dirty = journal->GetAllDirtyRecords();
    EXPECT_TRUE(dirty.ok());
    if (dirty.ok()) {
      for (const auto& p : *dirty) {
        changed.insert(p.NewChild(core::FakeFileName));
        EXPECT_TRUE(journal->MarkDirtyRecordProcessing(p).ok());
      }
    }
    PassResult r = Pass(std::move(changed));
    EXPECT_TRUE(journal->DelProcessingDirtyRecords().ok());
    return r;
  }

  // Passes until one decides nothing and leaves nothing dirty, as the folder schedules them (at
  // most `maxPasses` more); the number of passes that were not idle.
  int Converge(core::ChangedFiles first, int maxPasses = 6) {
    int busy = 0;
    PassResult r = SyncPass(std::move(first));
    while ((!r.Changes().empty() || !Dirty().empty()) && busy < maxPasses) {
      ++busy;
      history_.push_back(r.Changes());
      r = SyncPass({});
    }
    return busy;
  }
  // What each busy pass of the last Converge calls decided, for failure messages.
  std::string History() const { return ::testing::PrintToString(history_); }

  // ---- both sides ----
  Tree LocalTree() {
    Tree out;
    const auto& judge = fs::DefaultIgnoreFileJudge();
    for (auto it = std::filesystem::recursive_directory_iterator(localRoot());
         it != std::filesystem::recursive_directory_iterator(); ++it) {
      std::string name = it->path().filename().string();
      if (judge.IsIgnored(name) || it->is_symlink()) {
        if (it->is_directory()) it.disable_recursion_pending();
        continue;
      }
      std::string rel = it->path().lexically_relative(localRoot()).string();
      out[rel] = it->is_directory() ? Entry{true, ""} : Entry{false, readLocal(it->path())};
    }
    return out;
  }

  Tree RemoteTree() {
    Tree out;
    remoteWalk(remoteRoot.FileID, "", out);
    return out;
  }

  std::string LocalContent(const std::string& rel) { return readLocal(localPath(rel)); }
  std::string RemoteContent(const std::string& rel) {
    auto info = RemoteInfo(rel);
    EXPECT_TRUE(info.ok()) << rel;
    return info.ok() ? download(*info) : "";
  }

  // Both trees equal and the journal describing exactly them.
  void ExpectInSync() {
    Tree local = LocalTree();
    Tree remote = RemoteTree();
    EXPECT_EQ(local, remote) << "history: " << History();
    std::map<std::string, model::DbFileInfo> records;
    journalWalk(model::Path(), records);
    std::vector<std::string> want, have;
    for (const auto& [p, e] : local) want.push_back(p);
    for (const auto& [p, r] : records) have.push_back(p);
    EXPECT_EQ(have, want) << "journal paths";
    for (const auto& [path, e] : local) {
      auto it = records.find(path);
      if (it == records.end()) continue;
      expectRecord(path, it->second);
    }
  }

  // Nothing left to do: a pass by times and a full walk decide nothing, nothing stays dirty.
  void ExpectQuiet() {
    PassResult byTime = SyncPass({});
    EXPECT_EQ(byTime.Changes(), std::vector<std::string>{}) << "a pass by times";
    PassResult full = SyncPass(Everything());
    EXPECT_EQ(full.Changes(), std::vector<std::string>{}) << "a full walk";
    EXPECT_EQ(Dirty(), std::vector<std::string>{});
  }

  // ---- shaping the sides ----
  // Writes new content with a modification time later than the file's present one.
  void EditLocal(const std::string& rel, const std::string& content) {
    int64_t before = 1600000000;
    if (auto info = localFs->GetFileInfo(model::NewPath(localPath(rel).string())); info.ok()) {
      before = info->ModTime;
    }
    WriteLocal(rel, content, before + 100);
  }
  void RemoveLocal(const std::string& rel) { std::filesystem::remove_all(localPath(rel)); }
  void MoveLocal(const std::string& from, const std::string& to) {
    std::filesystem::create_directories(localPath(to).parent_path());
    std::filesystem::rename(localPath(from), localPath(to));
  }
  model::RemoteFileInfo RPut(const std::string& rel, const std::string& content) {
    forgetIds();
    return PutRemote(rel, content);
  }
  void RMkdir(const std::string& rel) {
    forgetIds();
    MkdirRemote(rel);
  }
  void RRemove(const std::string& rel) {
    forgetIds();
    RemoveRemote(rel);
  }
  void RMove(const std::string& rel, const std::string& toParent, const std::string& name) {
    forgetIds();
    if (!toParent.empty() && !RemoteInfo(toParent).ok()) MkdirRemote(toParent);
    MoveRemote(rel, toParent, name);
  }

  // ---- counting content transfers ----
  void CountTransfers() {
    for (const char* path : {"/upload/*", "/download/*", "/oss/*", "/_oss/*"}) {
      testsupport::FaultRule rule;
      rule.path = path;
      rule.count = kCounting;
      ASSERT_TRUE(emu_->AddFault(rule).ok());
    }
  }
  int64_t Transfers() {
    auto state = emu_->Admin("/_emulator/state").Content();
    int64_t n = 0;
    for (const auto& f : state.value("Faults", testsupport::Json::array())) {
      if (f.value("Status", 0) == 0 && f.value("DelayMs", 0) == 0) {
        n += kCounting - f.value("Count", kCounting);
      }
    }
    return n;
  }

  std::shared_ptr<store::CommonDb> commonDb;

 private:
  static constexpr int64_t kCounting = 1000000;

  void attachCommonDb() {
    if (!commonDb) {
      auto db = store::NewCommonDb((tmp_.Path() / "common.db").string());
      ASSERT_TRUE(db.ok()) << db.error().String();
      commonDb = std::shared_ptr<store::CommonDb>(std::move(*db));
    }
    helper->SetCommonDb(commonDb);
  }

  void forgetIds() {
    int64_t root = remoteIds_[""];
    remoteIds_.clear();
    remoteIds_[""] = root;
  }

  static std::string readLocal(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::string download(const model::RemoteFileInfo& info) {
    std::filesystem::path target = tmp_.Path() / "remote-content";
    std::filesystem::remove(target);
    util::Error err = remoteFs->Download(util::Context::Background(),
                                         model::RemotePath(info.Path, info.FileID, info.VersionID),
                                         info.Size, target.string(), nullptr, {});
    // A failure shows in the comparison (and polling callers may simply try again).
    if (!err.ok()) return "<download failed: " + err.String() + ">";
    return readLocal(target);
  }

  void remoteWalk(int64_t id, const std::string& prefix, Tree& out) {
    auto list = remoteFs->List(util::Context::Background(), id, nullptr);
    if (!list.ok()) {
      out[prefix + "/<listing failed: " + list.error().String() + ">"] = Entry{};
      return;
    }
    for (const auto& e : *list) {
      if (!fs::UnsyncableName(e.Filename).empty() ||
          fs::DefaultIgnoreFileJudge().IsIgnored(e.Filename)) {
        continue;
      }
      std::string rel = prefix.empty() ? e.Filename : prefix + "/" + e.Filename;
      if (e.IsDir()) {
        out[rel] = Entry{true, ""};
        remoteWalk(e.FileID, rel, out);
      } else {
        out[rel] = Entry{false, download(e)};
      }
    }
  }

  void journalWalk(const model::Path& dir, std::map<std::string, model::DbFileInfo>& out) {
    auto list = journal->GetFileList(dir);
    ASSERT_TRUE(list.ok()) << list.error().String();
    for (const auto& r : *list) {
      out[r.Path.String()] = r;
      if (r.IsDir()) journalWalk(r.Path, out);
    }
  }

  void expectRecord(const std::string& path, const model::DbFileInfo& r) {
    auto local = localFs->GetFileInfo(model::NewPath(localPath(path).string()));
    auto remote = RemoteInfo(path);
    ASSERT_TRUE(local.ok() && remote.ok()) << path;
    EXPECT_EQ(r.FileType, local->FileType) << path;
    EXPECT_EQ(r.Inode, local->Inode) << path;
    EXPECT_EQ(r.LocalModTime, local->ModTime) << path;
    EXPECT_EQ(r.FileID, remote->FileID) << path;
    EXPECT_EQ(r.RemoteModTime, remote->ModTime) << path;
    EXPECT_EQ(r.ParentFileID, remote->ParentFileID) << path;
    if (!local->IsDir()) {
      EXPECT_EQ(r.Size, local->Size) << path;
      EXPECT_EQ(r.VersionID, remote->VersionID) << path;
      EXPECT_EQ(r.Hash.Digest(), remote->Hash.Digest()) << path;
    }
  }

  std::vector<std::vector<std::string>> history_;
};

}  // namespace syncagent::sync
