// A drive pair: one drive-emulator per test binary (local storage, user "alice"), and per test a
// fresh remote folder named after the test, a fresh local folder, and both sides' adapters (the
// real ones, and the fault-injecting wrappers an engine is given). Helpers shape both sides, build
// a tree from a table, read both trees back and compare them byte for byte with a readable diff,
// and count the content and deletion requests the emulator serves.
//
// The rigs of the engine tests own a pair; the pair itself knows no engine. `Open` records gtest
// failures (ASSERT) when the emulator refuses; call it from SetUp and check HasFatalFailure.
// Remote helpers whose names start with "R" forget the cached folder ids first, since passes
// create and delete remote folders behind the pair's back.
// Threads: a pair belongs to the test's thread.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "core/holder.h"
#include "fs/ignore.h"
#include "fs/local_fs.h"
#include "fs/remote_fs.h"
#include "fs/safe_names.h"
#include "sdk/api.h"
#include "sdk/crypto.h"
#include "support/emulator.h"
#include "support/fs_doubles.h"
#include "support/holder_rig.h"
#include "support/temp_dir.h"
#include "support/tree.h"
#include "util/io.h"

namespace syncagent::testsupport {

class DrivePair {
 public:
  // The binary's emulator, started on first use; StopSharedEmulator (from TearDownTestSuite)
  // stops it.
  static Emulator* SharedEmulator() {
    if (shared_ == nullptr) {
      shared_ = new Emulator(
          {.storage = sharedStorage_, .users = {"alice:pw-alice"}, .testIdentity = false});
    }
    return shared_;
  }
  // The upload road of the shared emulator: "local" (the default) or "oss" (object storage, MD5
  // digests); a change stops a running shared emulator, so that the next pair starts one anew.
  static void UseStorage(const std::string& storage) {
    if (storage == sharedStorage_) return;
    StopSharedEmulator();
    sharedStorage_ = storage;
  }
  static const std::string& Storage() { return sharedStorage_; }
  static bool Oss() { return sharedStorage_ == "oss"; }
  static void StopSharedEmulator() {
    delete shared_;
    shared_ = nullptr;
  }

  // Makes the remote folder named `name` under the drive's top and the local folder.
  void Open(const std::string& name) {
    emu = SharedEmulator();
    sdk::Builder b;
    b.WithEndPointer(emu->Base()).WithCredential({"alice", "pw-alice"});
    auto built = b.Build();
    ASSERT_TRUE(built.ok()) << built.error().String();
    api = *built;
    remoteFs = fs::NewRemoteFs(api, Oss() ? fs::kStorageTypeOss : fs::kStorageTypeLocal);
    faultyRemote = std::make_shared<FaultyRemoteFs>(remoteFs);
    auto top = api->FileInfo(0, std::nullopt);
    ASSERT_TRUE(top.ok()) << top.error().String();
    topId = top->Metadata.Id;
    auto dir = remoteFs->Mkdir(model::RemotePath(model::NewPath("/"), topId), name);
    ASSERT_TRUE(dir.ok()) << dir.error().String();
    remoteRoot = model::RemotePath(dir->Path, dir->FileID);
    remoteIds[""] = dir->FileID;
    std::filesystem::create_directories(LocalRoot());
  }
  // Opens the pair under the running test's name.
  void OpenForTest() {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '_');  // parameterised tests
    Open(name);
  }

  // Closes the holder and clears the emulator's fault rules.
  void Close() {
    if (holder) holder->Close();
    holder.reset();
    if (emu != nullptr) {
      EXPECT_TRUE(emu->ClearFaults().ok());
    }
  }

  // A holder logged in as alice, its data beside the local root; null with a failure recorded.
  std::shared_ptr<core::Holder> LogIn() {
    holder = LoggedInHolder(*emu, tmp.Path() / "data", "alice", "pw-alice");
    return holder;
  }

  std::filesystem::path LocalRoot() const { return tmp.Path() / "root"; }
  std::filesystem::path LocalPath(const std::string& rel) const { return LocalRoot() / rel; }

  // ---- the local side ----
  void WriteLocal(const std::string& rel, const std::string& content,
                  std::optional<int64_t> mtime = std::nullopt) {
    auto p = LocalPath(rel);
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    if (mtime) SetLocalTime(rel, *mtime);
  }
  void SetLocalTime(const std::string& rel, int64_t unix) {
    auto tp =
        std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(unix)));
    std::filesystem::last_write_time(LocalPath(rel), tp);
  }
  void MkdirLocal(const std::string& rel) { std::filesystem::create_directories(LocalPath(rel)); }
  // Writes new content with a modification time later than the file's present one.
  void EditLocal(const std::string& rel, const std::string& content) {
    int64_t before = 1600000000;
    if (auto info = localFs->GetFileInfo(model::NewPath(LocalPath(rel).string())); info.ok()) {
      before = info->ModTime;
    }
    WriteLocal(rel, content, before + 100);
  }
  void RemoveLocal(const std::string& rel) { std::filesystem::remove_all(LocalPath(rel)); }
  void MoveLocal(const std::string& from, const std::string& to) {
    std::filesystem::create_directories(LocalPath(to).parent_path());
    std::filesystem::rename(LocalPath(from), LocalPath(to));
  }

  // ---- the remote side ----
  // Creates the folders of `rel` as needed; its id.
  int64_t MkdirRemote(const std::string& rel) {
    if (auto it = remoteIds.find(rel); it != remoteIds.end()) return it->second;
    if (auto existing = RemoteInfo(rel); existing.ok() && existing->IsDir()) {
      remoteIds[rel] = existing->FileID;
      return existing->FileID;
    }
    model::Path p = model::NewPath(rel);
    int64_t parent = MkdirRemote(p.Parent().String());
    auto r = remoteFs->Mkdir(model::RemotePath(model::Path(), parent), p.GetFileName().String());
    EXPECT_TRUE(r.ok()) << rel << ": " << (r.ok() ? "" : r.error().String());
    int64_t id = r.ok() ? r->FileID : -1;
    remoteIds[rel] = id;
    return id;
  }
  // Uploads (or overwrites) a remote file; its info.
  model::RemoteFileInfo PutRemote(const std::string& rel, const std::string& content) {
    model::Path p = model::NewPath(rel);
    int64_t parent = MkdirRemote(p.Parent().String());
    util::StringReader reader(content);
    auto r =
        remoteFs->Upload(util::Context::Background(), reader, static_cast<int64_t>(content.size()),
                         Oss() ? model::Hash(model::HashMethodMd5, sdk::Md5Hex(content))
                               : model::Hash(model::HashMethodSha1, sdk::Sha1Hex(content)),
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
  int64_t RemoteIdOrRoot(const std::string& rel) {
    return rel.empty() ? remoteRoot.FileID : RemoteId(rel);
  }
  // Inverts one stored byte of the remote file `rel` at the service, which keeps its digests:
  // its downloads no longer match them until a second call restores the byte.
  void TamperRemote(const std::string& rel, int64_t offset = 100) {
    auto r = emu->Admin("/_emulator/tamper", {{"FileId", RemoteId(rel)}, {"Offset", offset}});
    ASSERT_EQ(r.Code(), 200000) << r.body;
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
  // A raw remote entry with any name (the admin route), in the remote folder `parentRel`; its id.
  // With `mtime` the entry carries that time (Unix seconds), as one restored from a backup.
  int64_t AdminEntry(const std::string& parentRel, const std::string& name, int fileType = 0,
                     const std::string& content = "x", int64_t mtime = 0) {
    nlohmann::json body{{"ParentId", RemoteIdOrRoot(parentRel)},
                        {"FileName", name},
                        {"FileType", fileType},
                        {"Content", content}};
    if (mtime > 0) body["LastModifyTime"] = mtime;
    auto r = emu->Admin("/_emulator/entry", body).Envelope();
    return r.is_object() && r.contains("Content") ? r["Content"].value("Id", int64_t{0}) : 0;
  }
  model::RemoteFileInfo RPut(const std::string& rel, const std::string& content) {
    ForgetIds();
    return PutRemote(rel, content);
  }
  void RMkdir(const std::string& rel) {
    ForgetIds();
    MkdirRemote(rel);
  }
  void RRemove(const std::string& rel) {
    ForgetIds();
    RemoveRemote(rel);
  }
  void RMove(const std::string& rel, const std::string& toParent, const std::string& name) {
    ForgetIds();
    if (!toParent.empty() && !RemoteInfo(toParent).ok()) MkdirRemote(toParent);
    MoveRemote(rel, toParent, name);
  }
  void ForgetIds() {
    int64_t root = remoteIds[""];
    remoteIds.clear();
    remoteIds[""] = root;
  }

  // ---- both sides ----
  // Same content on both sides (the local copy with a fixed old time).
  void Both(const std::string& rel, const std::string& content) {
    WriteLocal(rel, content, 1600000000);
    PutRemote(rel, content);
  }
  void BothDir(const std::string& rel) {
    MkdirLocal(rel);
    MkdirRemote(rel);
  }
  // Builds `tree` on the local side, the remote side or both.
  enum class Side { Local, Remote, Both };
  void Build(const Tree& tree, Side side) {
    for (const auto& [rel, e] : tree) {
      bool local = side != Side::Remote;
      bool remote = side != Side::Local;
      if (e.dir) {
        if (local) MkdirLocal(rel);
        if (remote) MkdirRemote(rel);
      } else {
        if (local) WriteLocal(rel, e.content, 1600000000);
        if (remote) PutRemote(rel, e.content);
      }
    }
  }

  // The local tree without ignored names and symbolic links.
  Tree LocalTree() {
    Tree out;
    const auto& judge = fs::DefaultIgnoreFileJudge();
    for (auto it = std::filesystem::recursive_directory_iterator(LocalRoot());
         it != std::filesystem::recursive_directory_iterator(); ++it) {
      std::string name = it->path().filename().string();
      if (judge.IsIgnored(name) || it->is_symlink()) {
        if (it->is_directory()) it.disable_recursion_pending();
        continue;
      }
      std::string rel = it->path().lexically_relative(LocalRoot()).string();
      out[rel] = it->is_directory() ? TreeEntry{true, ""} : TreeEntry{false, ReadLocal(it->path())};
    }
    return out;
  }
  // The remote tree without names that never sync, contents downloaded.
  Tree RemoteTree() {
    Tree out;
    remoteWalk(remoteRoot.FileID, "", out);
    return out;
  }
  std::string LocalContent(const std::string& rel) { return ReadLocal(LocalPath(rel)); }
  std::string RemoteContent(const std::string& rel) {
    auto info = RemoteInfo(rel);
    EXPECT_TRUE(info.ok()) << rel;
    return info.ok() ? Download(*info) : "";
  }
  // Both trees equal byte for byte; the failure lists what differs.
  ::testing::AssertionResult SameTrees() {
    std::string diff = TreeDiff(LocalTree(), RemoteTree(), "local", "remote");
    if (diff.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the local and the remote tree differ:\n" << diff;
  }

  static std::string ReadLocal(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The content of a remote file; a failure reads as a marker that shows in comparisons.
  std::string Download(const model::RemoteFileInfo& info) {
    std::filesystem::path target = tmp.Path() / "remote-content";
    std::filesystem::remove(target);
    util::Error err = remoteFs->Download(util::Context::Background(),
                                         model::RemotePath(info.Path, info.FileID, info.VersionID),
                                         info.Size, target.string(), nullptr, {});
    if (!err.ok()) return "<download failed: " + err.String() + ">";
    return ReadLocal(target);
  }

  // ---- counting requests ----
  // Counting fault rules on the content routes: uploads (direct, flash and multipart, with the
  // object store's part uploads) and downloads.
  void CountTransfers() {
    for (const char* path : {kUploads, kMultipart, kParts, kDownloads}) addCounter(path);
  }
  // The content routes, and remote deletions besides.
  void CountRequests() {
    CountTransfers();
    addCounter(kDeletes);
  }
  // Requests served since CountTransfers or CountRequests.
  int64_t Transfers() { return Uploads() + Downloads(); }
  int64_t Uploads() { return counted({kUploads, kMultipart, kParts}); }
  int64_t Downloads() { return counted({kDownloads}); }
  int64_t Deletes() { return counted({kDeletes}); }

  Emulator* emu = nullptr;
  std::shared_ptr<sdk::APIv3> api;
  int64_t topId = 0;
  std::map<std::string, int64_t> remoteIds;  // cached remote folder ids by relative path
  TempDir tmp{"sync-it"};
  model::RemotePath remoteRoot;
  std::shared_ptr<fs::LocalFs> localFs = fs::NewLocalFs();
  std::shared_ptr<fs::RemoteFs> remoteFs;
  // What an engine is given: the real adapters, with listing faults on demand.
  std::shared_ptr<FaultyLocalFs> faultyLocal = std::make_shared<FaultyLocalFs>(localFs);
  std::shared_ptr<FaultyRemoteFs> faultyRemote;
  std::shared_ptr<core::Holder> holder;  // set by LogIn

 private:
  static constexpr int64_t kCounting = 1000000;
  // The counted routes ("/upload/*" takes direct and flash uploads alike).
  static constexpr const char* kUploads = "/upload/*";
  static constexpr const char* kMultipart = "/oss/*";
  static constexpr const char* kParts = "/_oss/*";
  static constexpr const char* kDownloads = "/download/*";
  static constexpr const char* kDeletes = "/file/delete";
  static inline Emulator* shared_ = nullptr;
  static inline std::string sharedStorage_ = "local";

  void addCounter(const char* path) {
    FaultRule rule;
    rule.path = path;
    rule.count = kCounting;
    ASSERT_TRUE(emu->AddFault(rule).ok());
  }
  // Requests the counting rules on `paths` have seen, read back from the emulator's state.
  int64_t counted(std::initializer_list<const char*> paths) {
    auto state = emu->Admin("/_emulator/state").Content();
    int64_t n = 0;
    for (const auto& f : state.value("Faults", Json::array())) {
      if (f.value("Status", 0) != 0 || f.value("DelayMs", 0) != 0) continue;
      std::string path = f.value("Path", "");
      for (const char* p : paths) {
        if (path == p) n += kCounting - f.value("Count", kCounting);
      }
    }
    return n;
  }

  void remoteWalk(int64_t id, const std::string& prefix, Tree& out) {
    auto list = remoteFs->List(util::Context::Background(), id, nullptr);
    if (!list.ok()) {
      out[prefix + "/<listing failed: " + list.error().String() + ">"] = TreeEntry{};
      return;
    }
    for (const auto& e : *list) {
      if (!fs::UnsyncableName(e.Filename).empty() ||
          fs::DefaultIgnoreFileJudge().IsIgnored(e.Filename)) {
        continue;
      }
      std::string rel = prefix.empty() ? e.Filename : prefix + "/" + e.Filename;
      if (e.IsDir()) {
        out[rel] = TreeEntry{true, ""};
        remoteWalk(e.FileID, rel, out);
      } else {
        out[rel] = TreeEntry{false, Download(e)};
      }
    }
  }
};

}  // namespace syncagent::testsupport
