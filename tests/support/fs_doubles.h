// Adapters over the real local and remote adapters for the engines' tests: they fail the listing of
// chosen directories the way a vanished, refused or unreadable directory fails, or hold a listing
// until the pass is cancelled, fail reading chosen local files, and call a test's hook when a
// transfer ends. Everything else goes to the real adapter.
// Threads: the fault settings are guarded; the adapters may be used from the engine's thread.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "fs/local_fs.h"
#include "fs/remote_fs.h"
#include "sdk/errors.h"

namespace syncagent::testsupport {

class FaultyRemoteFs : public fs::RemoteFs {
 public:
  explicit FaultyRemoteFs(std::shared_ptr<fs::RemoteFs> real) : real_(std::move(real)) {}

  // Listing folder `id` fails with `err`; an empty error clears the fault.
  void FailList(int64_t id, util::Error err) {
    std::lock_guard<std::mutex> l(mu_);
    failures_[id] = err;
  }
  // Every listing passes through `fn` (an answer the service got wrong); null clears it.
  void TamperListings(std::function<void(std::vector<model::RemoteFileInfo>&)> fn) {
    std::lock_guard<std::mutex> l(mu_);
    tamper_ = std::move(fn);
  }
  // Listing waits until its context ends.
  void HoldLists(bool hold) {
    std::lock_guard<std::mutex> l(mu_);
    hold_ = hold;
  }
  // Called with the name after every upload and with the local path after every download (the
  // moment a user might save the file while the transfer ends).
  void AfterUpload(std::function<void(const std::string&)> fn) {
    std::lock_guard<std::mutex> l(mu_);
    afterUpload_ = std::move(fn);
  }
  void AfterDownload(std::function<void(const std::string&)> fn) {
    std::lock_guard<std::mutex> l(mu_);
    afterDownload_ = std::move(fn);
  }

  model::HashMethod HashMethod() const override { return real_->HashMethod(); }
  util::Result<model::RemoteFileInfo> GetFileInfo(int64_t id) override {
    return real_->GetFileInfo(id);
  }
  util::Result<std::pair<model::RemoteFileInfo, model::FileVerboseInfo>> GetFileInfoVerbose(
      const model::RemotePath& p) override {
    return real_->GetFileInfoVerbose(p);
  }
  util::Result<model::RemoteFileInfo> GetFileInfoWithRelativePath(const model::RemotePath& root,
                                                                  const model::Path& rel) override {
    return real_->GetFileInfoWithRelativePath(root, rel);
  }
  util::Result<std::vector<model::RemoteFileInfo>> List(const util::Context& ctx, int64_t id,
                                                        fs::ProgressFunc progress) override {
    bool hold;
    util::Error fail;
    std::function<void(std::vector<model::RemoteFileInfo>&)> tamper;
    {
      std::lock_guard<std::mutex> l(mu_);
      hold = hold_;
      tamper = tamper_;
      if (auto it = failures_.find(id); it != failures_.end()) fail = it->second;
    }
    if (hold) {
      ctx.WaitFor(std::chrono::seconds(30));
      return ctx.Err().ok() ? util::Error("held listing timed out") : ctx.Err();
    }
    if (!fail.ok()) return fail;
    auto list = real_->List(ctx, id, std::move(progress));
    if (list.ok() && tamper) tamper(*list);
    return list;
  }
  util::Result<std::vector<model::RemoteFileInfo>> OrganizationFileList(const util::Context& ctx,
                                                                        int64_t id,
                                                                        int64_t org) override {
    return real_->OrganizationFileList(ctx, id, org);
  }
  util::Result<model::RemoteFileInfo> Mkdir(const model::RemotePath& parent,
                                            const std::string& name) override {
    return real_->Mkdir(parent, name);
  }
  util::Result<model::RemoteFileInfo> Move(const model::RemotePath& source,
                                           const model::RemotePath& target,
                                           const std::string& name) override {
    return real_->Move(source, target, name);
  }
  util::Error Remove(const model::RemotePath& p) override { return real_->Remove(p); }
  util::Result<model::RemoteFileInfo> Upload(const util::Context& ctx, util::SeekableReader& file,
                                             int64_t size, const model::Hash& hash,
                                             const model::RemotePath& parent,
                                             const std::string& name,
                                             const fs::UploadCallbacks& cbs) override {
    auto r = real_->Upload(ctx, file, size, hash, parent, name, cbs);
    std::function<void(const std::string&)> fn;
    {
      std::lock_guard<std::mutex> l(mu_);
      fn = afterUpload_;
    }
    if (fn) fn(name);
    return r;
  }
  util::Error Download(const util::Context& ctx, const model::RemotePath& p, int64_t size,
                       const std::string& localPath, fs::Translator t,
                       const fs::DownloadCallbacks& cbs) override {
    util::Error err = real_->Download(ctx, p, size, localPath, std::move(t), cbs);
    std::function<void(const std::string&)> fn;
    {
      std::lock_guard<std::mutex> l(mu_);
      fn = afterDownload_;
    }
    if (fn) fn(localPath);
    return err;
  }
  util::Result<bool> HaveSufficientPermission(int64_t id) override {
    return real_->HaveSufficientPermission(id);
  }
  util::Result<model::EncryptKeyPair> GetEncryptKeyPair() override {
    return real_->GetEncryptKeyPair();
  }
  util::Result<model::EncryptKeyPair> DecryptKey(int64_t id,
                                                 const model::EncryptKeyPair& pair) override {
    return real_->DecryptKey(id, pair);
  }
  util::Error BindFileWithEncryptKey(int64_t id, const model::EncryptKeyPair& pair) override {
    return real_->BindFileWithEncryptKey(id, pair);
  }
  std::shared_ptr<fs::RemoteFs> Clone() const override { return real_->Clone(); }

 private:
  std::shared_ptr<fs::RemoteFs> real_;
  std::mutex mu_;
  std::map<int64_t, util::Error> failures_;
  bool hold_ = false;
  std::function<void(const std::string&)> afterUpload_;
  std::function<void(const std::string&)> afterDownload_;
  std::function<void(std::vector<model::RemoteFileInfo>&)> tamper_;
};

class FaultyLocalFs : public fs::LocalFs {
 public:
  explicit FaultyLocalFs(std::shared_ptr<fs::LocalFs> real) : real_(std::move(real)) {}

  // Listing `dir` (absolute) lists `instead`, so it fails with that path's real error.
  void RedirectList(const model::Path& dir, const model::Path& instead) {
    std::lock_guard<std::mutex> l(mu_);
    redirects_[dir] = instead;
  }
  // Opening the file `path` (absolute) for reading fails with `err`, as an unreadable file does;
  // an empty error clears the fault. `Reads(path)` counts the attempts.
  void FailReads(const model::Path& path, util::Error err) {
    std::lock_guard<std::mutex> l(mu_);
    if (err.ok()) {
      readFailures_.erase(path);
    } else {
      readFailures_[path] = std::move(err);
    }
  }
  int Reads(const model::Path& path) {
    std::lock_guard<std::mutex> l(mu_);
    return reads_[path];
  }

  util::Result<bool> FileExist(const model::Path& p) override { return real_->FileExist(p); }
  util::Result<model::LocalFileInfo> GetFileInfo(const model::Path& p) override {
    return real_->GetFileInfo(p);
  }
  bool IsNoSuchFileError(const util::Error& err) override { return real_->IsNoSuchFileError(err); }
  bool IsOpenInExcludeMode(const model::Path& p) override { return real_->IsOpenInExcludeMode(p); }
  util::Result<std::vector<model::LocalFileInfo>> List(const util::Context& ctx,
                                                       const model::Path& dir,
                                                       const fs::ProgressFunc& progress) override {
    model::Path target = dir;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (auto it = redirects_.find(dir); it != redirects_.end()) target = it->second;
    }
    return real_->List(ctx, target, progress);
  }
  util::Error Mkdir(const model::Path& p) override { return real_->Mkdir(p); }
  util::Error Move(const model::Path& a, const model::Path& b) override {
    return real_->Move(a, b);
  }
  util::Error MoveNoReplace(const model::Path& a, const model::Path& b) override {
    return real_->MoveNoReplace(a, b);
  }
  util::Result<platform::File> OpenFile(const model::Path& p, int flags, uint32_t perm) override {
    if ((flags & 3) == platform::kOpenReadOnly || (flags & 3) == platform::kOpenReadWrite) {
      if (util::Error err = readFault(p); !err.ok()) return err;
    }
    return real_->OpenFile(p, flags, perm);
  }
  util::Result<fs::LocalSource> OpenRegularFile(const model::Path& p) override {
    if (util::Error err = readFault(p); !err.ok()) return err;
    return real_->OpenRegularFile(p);
  }
  util::Error MakePrivateDir(const model::Path& p) override { return real_->MakePrivateDir(p); }
  util::Error Remove(const model::Path& p) override { return real_->Remove(p); }

 private:
  util::Error readFault(const model::Path& p) {
    std::lock_guard<std::mutex> l(mu_);
    ++reads_[p];
    auto it = readFailures_.find(p);
    return it == readFailures_.end() ? util::Error() : it->second;
  }

  std::shared_ptr<fs::LocalFs> real_;
  std::mutex mu_;
  std::map<model::Path, model::Path> redirects_;
  std::map<model::Path, util::Error> readFailures_;
  std::map<model::Path, int> reads_;
};

}  // namespace syncagent::testsupport
