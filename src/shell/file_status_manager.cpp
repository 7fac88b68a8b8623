#include "shell/file_status_manager.h"

#include <unistd.h>

#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "core/folder_helper.h"
#include "platform/local_line_server.h"
#include "platform/local_socket.h"
#include "shell/file_status_protocol.h"
#include "store/db.h"
#include "util/format.h"

namespace syncagent::shell {

namespace {

constexpr std::string_view kFileStatus = "FILE_STATUS";
constexpr std::string_view kNewFolders = "NEW_FOLDERS";
constexpr std::string_view kRemoveFolder = "REMOVE_FOLDER";
constexpr char kSocketName[] = "dovazed.sock";

bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

class fileStatusManagerImpl final : public FileStatusManager {
 public:
  fileStatusManagerImpl(FileStatusSettings settings, util::Logger logger)
      : settings_(std::move(settings)), log_(std::move(logger)) {}
  ~fileStatusManagerImpl() override { Stop(); }

  util::Error Start() override {
    std::string path = settings_.socketPath;
    if (path.empty()) {
      auto p = platform::PrivateSocketPath(kSocketName);
      if (!p.ok()) return openFailed(p.error());
      path = *p;
    }
    auto listener = platform::ListenLocal(path);
    if (!listener.ok()) return openFailed(listener.error());
    platform::LocalLineServerSettings ls;
    ls.maxClients = settings_.maxClients;
    ls.maxLineBytes = settings_.maxLineBytes;
    ls.maxQueuedLines = settings_.maxQueuedLines;
    ls.sendTimeout = settings_.sendTimeout;
    ls.logEvery = settings_.acceptLogEvery;
    platform::LocalLineHandlers handlers;
    handlers.onOpen = [this](platform::LocalLineServer& server, platform::LocalClientId id) {
      greet(server, id);
    };
    handlers.onLine = [this](platform::LocalLineServer& server, platform::LocalClientId id,
                             std::string_view line) { handleLine(server, id, line); };
    std::lock_guard<std::mutex> lock(lifeMu_);
    auto server = platform::ServeLocalLines(std::move(*listener), ls, std::move(handlers), log_);
    if (!server.ok()) return openFailed(server.error());
    std::lock_guard<std::mutex> serverLock(serverMu_);
    server_ = std::move(*server);
    return {};
  }

  void Stop() override {
    std::lock_guard<std::mutex> lock(lifeMu_);
    std::shared_ptr<platform::LocalLineServer> server;
    {
      std::lock_guard<std::mutex> serverLock(serverMu_);
      server = server_;
    }
    if (server) server->Stop();
  }

  void RegisterFolder(ShellFolder folder) override {
    // Taken before the folder is moved into the map.
    std::string root = folder.localRootPath.String();
    {
      std::lock_guard<std::mutex> lock(foldersMu_);
      folders_[root] = std::move(folder);
    }
    broadcast(util::Format("%v:%v", kNewFolders, root));
  }

  void UnregisterFolder(const model::Path& localRoot) override {
    {
      std::lock_guard<std::mutex> lock(foldersMu_);
      folders_.erase(localRoot.String());
    }
    // The dirty set is taken out whole, then each of its files is announced with status 0 after
    // the folder's removal.
    std::set<std::string> dirty = takeDirty(localRoot);
    broadcast(util::Format("%v:%v", kRemoveFolder, localRoot.String()));
    for (const auto& rel : dirty) {
      broadcastStatus(localRoot.NewChild(rel), fileSyncStatusNone);
    }
  }

  void AddDirtyFile(const model::Path& localRoot, const model::Path& rel) override {
    {
      std::lock_guard<std::mutex> lock(dirtyMu_);
      // A set, so reporting a file twice leaves one entry, which a single DelDirtyFile removes.
      dirty_[localRoot.String()].insert(rel.String());
    }
    broadcastStatus(localRoot.NewChild(rel.String()), fileSyncStatusSyncing);
  }

  void DelDirtyFile(const model::Path& localRoot, const model::Path& rel) override {
    {
      std::lock_guard<std::mutex> lock(dirtyMu_);
      auto it = dirty_.find(localRoot.String());
      if (it != dirty_.end()) it->second.erase(rel.String());
    }
    broadcastStatus(localRoot.NewChild(rel.String()), fileSyncStatusSynced);
  }

  void ClearDirtyFiles(const model::Path& localRoot) override {
    // The files leave dirty_ before GetFileStatus is asked; otherwise each would still be reported
    // as synchronising instead of by its journal record.
    for (const auto& rel : takeDirty(localRoot)) {
      model::Path abs = localRoot.NewChild(rel);
      broadcastStatus(abs, GetFileStatus(abs));
    }
  }

  FileSyncStatus GetFileStatus(const model::Path& path) override {
    ShellFolder folder;
    {
      std::lock_guard<std::mutex> lock(foldersMu_);
      for (const auto& [root, f] : folders_) {
        if (f.localRootPath == path || f.localRootPath.IsParentOf(path)) {
          folder = f;
          break;
        }
      }
    }
    if (folder.localRootPath.IsEmpty()) return fileSyncStatusNone;
    std::string root = folder.localRootPath.String();
    model::Path rel = path.StripParentDir(folder.localRootPath);
    {
      std::lock_guard<std::mutex> lock(dirtyMu_);
      auto it = dirty_.find(root);
      bool anyDirty = it != dirty_.end() && !it->second.empty();
      if (path == folder.localRootPath)
        return anyDirty ? fileSyncStatusSyncing : fileSyncStatusSynced;
      if (anyDirty && it->second.count(rel.String()) > 0) return fileSyncStatusSyncing;
    }
    auto db = folder.folderHelper ? folder.folderHelper->GetDb() : nullptr;
    if (!db) return fileSyncStatusSyncing;
    auto record = db->GetRecordByPath(rel);
    if (!record.ok()) return fileSyncStatusSyncing;
    return record->IsValid() ? fileSyncStatusSynced : fileSyncStatusNone;
  }

  std::string SocketPath() override {
    std::lock_guard<std::mutex> lock(serverMu_);
    return server_ ? server_->Path() : std::string();
  }

 private:
  util::Error openFailed(const util::Error& err) {
    std::string text = util::Format("打开pipe失败: %v", err.String());
    log_.Errorf("%v", text);
    return util::Error::WithCause(text, err);
  }

  // A new client first learns the folders there are.
  void greet(platform::LocalLineServer& server, platform::LocalClientId id) {
    std::string roots;
    {
      std::lock_guard<std::mutex> lock(foldersMu_);
      for (const auto& [root, f] : folders_) {
        if (hasLineBreak(root)) continue;
        if (!roots.empty()) roots += ",";
        roots += root;
      }
    }
    if (!roots.empty()) server.Send(id, util::Format("%v:%v", kNewFolders, roots));
  }

  void handleLine(platform::LocalLineServer& server, platform::LocalClientId id,
                  std::string_view raw) {
    StatusRequest req = ParseStatusRequest(raw);
    switch (req.kind) {
      case StatusRequest::Kind::kMalformed:
        log_.Errorf("windows shell命令错误: %v", raw);
        return;
      case StatusRequest::Kind::kLineBreak:
        return;
      case StatusRequest::Kind::kUnknown:
        log_.Errorf("不支持的命令: %v", req.command);
        return;
      case StatusRequest::Kind::kFileStatus:
        break;
    }
    FileSyncStatus status = GetFileStatus(model::NewPath(req.path));
    server.Send(id, StatusLine(req.path, static_cast<int>(status)));
  }

  std::shared_ptr<platform::LocalLineServer> current() {
    std::lock_guard<std::mutex> lock(serverMu_);
    return server_;
  }

  void broadcast(const std::string& line) {
    if (hasLineBreak(line)) return;
    if (auto server = current()) server->Broadcast(line);
  }

  void broadcastStatus(const model::Path& abs, FileSyncStatus status) {
    broadcast(util::Format("%v:%v:%v", kFileStatus, abs.String(), static_cast<int>(status)));
  }

  // Moves the set out and drops its key under one lock, so each file is handed to one caller only;
  // an unknown root gives an empty set.
  std::set<std::string> takeDirty(const model::Path& localRoot) {
    std::lock_guard<std::mutex> lock(dirtyMu_);
    std::set<std::string> out;
    auto it = dirty_.find(localRoot.String());
    if (it != dirty_.end()) {
      out = std::move(it->second);
      dirty_.erase(it);
    }
    return out;
  }

  FileStatusSettings settings_;
  util::Logger log_;
  std::mutex lifeMu_;  // Start against Stop
  std::mutex serverMu_;
  std::shared_ptr<platform::LocalLineServer> server_;  // guarded by serverMu_

  // foldersMu_ and dirtyMu_ are each released before another mutex of this class is taken, which
  // leaves them out of any lock order.
  std::mutex foldersMu_;
  std::map<std::string, ShellFolder> folders_;  // guarded by foldersMu_

  std::mutex dirtyMu_;
  // Root text to the relative paths being synchronised there; lookups compare text, so both must
  // be spelled the same way each time.
  std::map<std::string, std::set<std::string>> dirty_;  // guarded by dirtyMu_
};

}  // namespace

std::unique_ptr<FileStatusManager> NewFileStatusManager(FileStatusSettings settings,
                                                        util::Logger logger) {
  return std::make_unique<fileStatusManagerImpl>(std::move(settings), std::move(logger));
}

}  // namespace syncagent::shell
