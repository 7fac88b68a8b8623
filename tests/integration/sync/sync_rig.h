// The rig of the two-way engine's integration tests: one drive-emulator per test binary (local
// storage), and per test a fresh remote folder, a fresh local folder with its journal, the real
// local and remote adapters, the engine with a recording propagator, and helpers to shape both
// sides and to record the journal as if a pass had synchronised them.
//
// `Pass` runs one pass and waits for its end; the items are those the propagator was given (none
// when the pass carried nothing out).
// Threads: the rig belongs to the test's thread; the propagator and status handler run on the
// engine's thread and hand over under the rig's lock.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fs/local_fs.h"
#include "fs/remote_fs.h"
#include "sdk/api.h"
#include "sdk/crypto.h"
#include "support/emulator.h"
#include "support/engine_status.h"
#include "support/fs_doubles.h"
#include "support/temp_dir.h"
#include "sync/propagator_impl.h"
#include "sync/two_way_engine.h"
#include "unit/sync/doubles.h"
#include "util/format.h"
#include "util/io.h"

namespace syncagent::sync {

struct PassResult {
  bool propagated = false;
  model::FileSyncItemSlice items;
  std::optional<core::EngineStatus> end;  // the last status reported, if any

  // The item whose FilePath or final name is `path`, or null.
  const model::FileSyncItem* Find(const std::string& path) const {
    for (const auto& i : items) {
      if (i.FilePath.String() == path || i.GetFinalName().String() == path) return &i;
    }
    return nullptr;
  }
  // Items other than "none".
  std::vector<std::string> Changes() const {
    std::vector<std::string> out;
    for (const auto& i : items) {
      if (i.Instruction == model::Instruction::None) continue;
      std::string s = util::Format("%v %v %v", i.Instruction, i.Direction, i.FilePath);
      if (!i.RenameTarget.IsEmpty()) s += " -> " + i.RenameTarget.String();
      out.push_back(s);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  int Count(const model::Instruction& ins) const {
    int n = 0;
    for (const auto& i : items) n += i.Instruction == ins ? 1 : 0;
    return n;
  }
};

class SyncRig : public ::testing::Test {
 protected:
  static void TearDownTestSuite() {
    delete emu_;
    emu_ = nullptr;
  }

  void SetUp() override {
    if (emu_ == nullptr) {
      emu_ = new testsupport::Emulator(
          {.storage = "local", .users = {"alice:pw-alice"}, .testIdentity = false});
    }
    sdk::Builder b;
    b.WithEndPointer(emu_->Base()).WithCredential({"alice", "pw-alice"});
    auto api = b.Build();
    ASSERT_TRUE(api.ok()) << api.error().String();
    api_ = *api;
    remoteFs = fs::NewRemoteFs(api_, fs::kStorageTypeLocal);
    faultyRemote = std::make_shared<testsupport::FaultyRemoteFs>(remoteFs);
    auto top = api_->FileInfo(0, std::nullopt);
    ASSERT_TRUE(top.ok()) << top.error().String();
    topId_ = top->Metadata.Id;
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '_');  // parameterised tests
    auto dir = remoteFs->Mkdir(model::RemotePath(model::NewPath("/"), topId_), name);
    ASSERT_TRUE(dir.ok()) << dir.error().String();
    remoteRoot = model::RemotePath(dir->Path, dir->FileID);
    remoteIds_[""] = dir->FileID;
    std::filesystem::create_directories(localRoot());
    openEngine();
  }

  void TearDown() override {
    engine.reset();
    if (emu_ != nullptr) {
      EXPECT_TRUE(emu_->ClearFaults().ok());
    }
  }

  std::filesystem::path localRoot() const { return tmp_.Path() / "root"; }
  std::filesystem::path localPath(const std::string& rel) const { return localRoot() / rel; }

  // (Re)builds the journal, helper and engine over the current local root.
  void openEngine(TwoWayEngineSettings settings = {}) {
    engine.reset();
    helper.reset();
    journal.reset();
    auto db = store::NewDb((localRoot() / ".sync-u1.db").string());
    ASSERT_TRUE(db.ok()) << db.error().String();
    journal = std::shared_ptr<store::Db>(std::move(*db));
    helper = std::make_shared<testing::TestHelper>(model::NewPath(localRoot().string()), remoteRoot,
                                                   journal);
    engine =
        NewTwoWayEngine(helper, faultyLocal, faultyRemote, account, events, factory(), settings);
    engine->RegisterStatusChangeHandle([this](core::EngineStatus s) {
      std::lock_guard<std::mutex> l(mu_);
      statuses_.push_back(s);
      cv_.notify_all();
    });
  }

  PropagatorFactory factory() {
    return [this](model::FileSyncItemSlice items, PropagatorDeps env) {
      return std::make_unique<Recording>(this, std::move(items), std::move(env));
    };
  }

  // Records the items it is given, runs the test's hook, then (in the two-way rig) the real
  // propagator over them.
  class Recording : public Propagator {
   public:
    Recording(SyncRig* rig, model::FileSyncItemSlice items, PropagatorDeps env)
        : rig_(rig), items_(std::move(items)), env_(std::move(env)) {}
    void Run(const util::Context& ctx) override {
      std::function<void(const util::Context&)> hook;
      std::optional<PropagatorSettings> real;
      {
        std::lock_guard<std::mutex> l(rig_->mu_);
        rig_->propagated_ = true;
        rig_->items_ = items_;
        hook = rig_->propagatorHook_;
        real = rig_->realPropagator_;
      }
      if (hook) hook(ctx);
      if (real) propagatorImpl(items_, env_, *real).Run(ctx);
    }

   private:
    SyncRig* rig_;
    model::FileSyncItemSlice items_;
    PropagatorDeps env_;
  };

  // Runs one pass with `changed` and waits for its end.
  PassResult Pass(core::ChangedFiles changed = {}) {
    size_t before;
    {
      std::lock_guard<std::mutex> l(mu_);
      propagated_ = false;
      items_.clear();
      before = statuses_.size();
    }
    engine->StartMerge(std::move(changed));
    return WaitEnd(before);
  }

  PassResult WaitEnd(size_t before) {
    std::unique_lock<std::mutex> l(mu_);
    bool ended = cv_.wait_for(l, std::chrono::seconds(60), [&] {
      for (size_t i = before; i < statuses_.size(); ++i) {
        if (statuses_[i] == core::EngineStatus::Idle ||
            statuses_[i] == core::EngineStatus::Canceled) {
          return true;
        }
      }
      return false;
    });
    EXPECT_TRUE(ended) << "the pass did not end";
    PassResult r;
    r.propagated = propagated_;
    r.items = items_;
    if (!statuses_.empty()) r.end = statuses_.back();
    return r;
  }

  std::vector<core::EngineStatus> Statuses() {
    std::lock_guard<std::mutex> l(mu_);
    return statuses_;
  }

  // ---- the local side ----
  void WriteLocal(const std::string& rel, const std::string& content,
                  std::optional<int64_t> mtime = std::nullopt) {
    auto p = localPath(rel);
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    if (mtime) SetLocalTime(rel, *mtime);
  }
  void SetLocalTime(const std::string& rel, int64_t unix) {
    auto tp =
        std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(unix)));
    std::filesystem::last_write_time(localPath(rel), tp);
  }
  void MkdirLocal(const std::string& rel) { std::filesystem::create_directories(localPath(rel)); }

  // ---- the remote side ----
  // Creates the folders of `rel` as needed; its id.
  int64_t MkdirRemote(const std::string& rel) {
    if (auto it = remoteIds_.find(rel); it != remoteIds_.end()) return it->second;
    if (auto existing = RemoteInfo(rel); existing.ok() && existing->IsDir()) {
      remoteIds_[rel] = existing->FileID;
      return existing->FileID;
    }
    model::Path p = model::NewPath(rel);
    int64_t parent = MkdirRemote(p.Parent().String());
    auto r = remoteFs->Mkdir(model::RemotePath(model::Path(), parent), p.GetFileName().String());
    EXPECT_TRUE(r.ok()) << rel << ": " << (r.ok() ? "" : r.error().String());
    int64_t id = r.ok() ? r->FileID : -1;
    remoteIds_[rel] = id;
    return id;
  }
  // Uploads (or overwrites) a remote file; its info.
  model::RemoteFileInfo PutRemote(const std::string& rel, const std::string& content) {
    model::Path p = model::NewPath(rel);
    int64_t parent = MkdirRemote(p.Parent().String());
    util::StringReader reader(content);
    auto r =
        remoteFs->Upload(util::Context::Background(), reader, static_cast<int64_t>(content.size()),
                         model::Hash("sha1", sdk::Sha1Hex(content)),
                         model::RemotePath(model::Path(), parent), p.GetFileName().String(), {});
    EXPECT_TRUE(r.ok()) << rel << ": " << (r.ok() ? "" : r.error().String());
    return r.ok() ? *r : model::RemoteFileInfo{};
  }
  util::Result<model::RemoteFileInfo> RemoteInfo(const std::string& rel) {
    return remoteFs->GetFileInfoWithRelativePath(remoteRoot, model::NewPath(rel));
  }
  int64_t RemoteId(const std::string& rel) {
    auto r = RemoteInfo(rel);
    EXPECT_TRUE(r.ok()) << rel;
    return r.ok() ? r->FileID : -1;
  }
  // Moves a remote entry into the folder `toParent` under `name`.
  void MoveRemote(const std::string& rel, const std::string& toParent, const std::string& name) {
    auto src = RemoteInfo(rel);
    ASSERT_TRUE(src.ok()) << rel;
    auto r = remoteFs->Move(model::RemotePath(src->Path, src->FileID),
                            model::RemotePath(model::Path(), RemoteIdOrRoot(toParent)), name);
    ASSERT_TRUE(r.ok()) << r.error().String();
  }
  void RemoveRemote(const std::string& rel) {
    auto src = RemoteInfo(rel);
    ASSERT_TRUE(src.ok()) << rel;
    ASSERT_TRUE(remoteFs->Remove(model::RemotePath(src->Path, src->FileID)).ok());
  }
  int64_t RemoteIdOrRoot(const std::string& rel) {
    return rel.empty() ? remoteRoot.FileID : RemoteId(rel);
  }
  // A raw remote entry with any name (the admin route), in the remote folder `parentRel`.
  int64_t AdminEntry(const std::string& parentRel, const std::string& name, int fileType = 0,
                     const std::string& content = "x") {
    auto r = emu_->Admin("/_emulator/entry", {{"ParentId", RemoteIdOrRoot(parentRel)},
                                              {"FileName", name},
                                              {"FileType", fileType},
                                              {"Content", content}})
                 .Envelope();
    return r.is_object() && r.contains("Content") ? r["Content"].value("Id", int64_t{0}) : 0;
  }

  // Same content on both sides, recorded in the journal as synchronised.
  void Both(const std::string& rel, const std::string& content) {
    WriteLocal(rel, content, 1600000000);
    PutRemote(rel, content);
  }
  void BothDir(const std::string& rel) {
    MkdirLocal(rel);
    MkdirRemote(rel);
  }
  // Records every entry present on both sides as synchronised (what the bookkeeping writes).
  void RecordSynced() {
    for (auto& e : std::filesystem::recursive_directory_iterator(localRoot())) {
      std::string rel = e.path().lexically_relative(localRoot()).string();
      if (rel.rfind(".sync-", 0) == 0) continue;
      auto local = localFs->GetFileInfo(model::NewPath(e.path().string()));
      auto remote = RemoteInfo(rel);
      if (!local.ok() || !remote.ok()) continue;
      model::DbFileInfo d;
      d.FileType = local->FileType;
      d.Path = model::NewPath(rel);
      d.Filename = d.Path.GetFileName().String();
      d.Size = local->Size;
      d.Hash = remote->Hash;
      d.Inode = local->Inode;
      d.LocalModTime = local->ModTime;
      d.FileID = remote->FileID;
      d.VersionID = remote->VersionID;
      d.RemoteModTime = remote->ModTime;
      d.ParentFileID = remote->ParentFileID;
      ASSERT_TRUE(journal->SetRecord(d).ok());
    }
  }
  std::vector<std::string> Blacklisted() {
    auto page = journal->GetBlackList(0, 1000);
    EXPECT_TRUE(page.ok());
    std::vector<std::string> out;
    if (page.ok()) {
      for (const auto& r : page->Rows) out.push_back(r.Path);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> Dirty() {
    auto d = journal->GetAllDirtyRecords();
    EXPECT_TRUE(d.ok());
    std::vector<std::string> out;
    if (d.ok()) {
      for (const auto& p : *d) out.push_back(p.String());
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }
  bool HasError(const util::Error& sentinel) {
    for (const auto& e : helper->Errors()) {
      if (e.Is(sentinel)) return true;
    }
    return false;
  }

  static testsupport::Emulator* emu_;
  std::shared_ptr<sdk::APIv3> api_;
  int64_t topId_ = 0;
  std::map<std::string, int64_t> remoteIds_;
  testsupport::TempDir tmp_{"sync-it"};

  model::RemotePath remoteRoot;
  std::shared_ptr<fs::LocalFs> localFs = fs::NewLocalFs();
  std::shared_ptr<fs::RemoteFs> remoteFs;
  // What the engine uses: the real adapters, with listing faults on demand.
  std::shared_ptr<testsupport::FaultyLocalFs> faultyLocal =
      std::make_shared<testsupport::FaultyLocalFs>(localFs);
  std::shared_ptr<testsupport::FaultyRemoteFs> faultyRemote;
  std::shared_ptr<testing::TestAccount> account = std::make_shared<testing::TestAccount>();
  std::shared_ptr<core::EventQueue> events = core::NewEventQueue();
  std::shared_ptr<store::Db> journal;
  std::shared_ptr<testing::TestHelper> helper;
  std::shared_ptr<TwoWayEngine> engine;

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<core::EngineStatus> statuses_;
  bool propagated_ = false;
  model::FileSyncItemSlice items_;
  std::function<void(const util::Context&)> propagatorHook_;
  // Set: the items are carried out by the real propagator with these settings.
  std::optional<PropagatorSettings> realPropagator_;
};

inline testsupport::Emulator* SyncRig::emu_ = nullptr;

}  // namespace syncagent::sync
