#include "shell/file_status_manager.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "core/folder_helper.h"
#include "platform/local_socket.h"
#include "store/db.h"
#include "util/format.h"

namespace syncagent::shell {

namespace {

constexpr std::string_view kFileStatus = "FILE_STATUS";
constexpr std::string_view kNewFolders = "NEW_FOLDERS";
constexpr std::string_view kRemoveFolder = "REMOVE_FOLDER";
constexpr char kSocketName[] = "dovazed.sock";

bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

std::string_view strip(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

// One connected extension: a reader thread answering its requests and a writer thread sending
// its queue of lines.
struct shellClient {
  explicit shellClient(std::unique_ptr<platform::LocalConn> c) : conn(std::move(c)) {}

  std::unique_ptr<platform::LocalConn> conn;
  std::mutex mu;
  std::condition_variable cond;
  std::deque<std::string> queue;  // guarded by mu
  bool closed = false;            // guarded by mu
  std::thread reader;
  std::thread writer;
};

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
    std::lock_guard<std::mutex> lock(lifeMu_);
    listener_ = std::move(*listener);
    acceptThread_ = std::thread([this] { acceptLoop(); });
    return {};
  }

  void Stop() override {
    std::lock_guard<std::mutex> lock(lifeMu_);
    stop_ = true;
    if (listener_) listener_->Close();
    if (acceptThread_.joinable()) acceptThread_.join();
    std::vector<std::shared_ptr<shellClient>> all;
    {
      std::lock_guard<std::mutex> clientsLock(clientsMu_);
      all = clients_;
      all.insert(all.end(), closedClients_.begin(), closedClients_.end());
    }
    for (auto& c : all) closeClient(c);
    for (auto& c : all) join(*c);
    std::lock_guard<std::mutex> clientsLock(clientsMu_);
    clients_.clear();
    closedClients_.clear();
  }

  void RegisterFolder(ShellFolder folder) override {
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
    std::set<std::string> dirty = takeDirty(localRoot);
    broadcast(util::Format("%v:%v", kRemoveFolder, localRoot.String()));
    for (const auto& rel : dirty) {
      broadcastStatus(localRoot.NewChild(rel), fileSyncStatusNone);
    }
  }

  void AddDirtyFile(const model::Path& localRoot, const model::Path& rel) override {
    {
      std::lock_guard<std::mutex> lock(dirtyMu_);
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
    std::lock_guard<std::mutex> lock(lifeMu_);
    return listener_ ? listener_->Path() : std::string();
  }

 private:
  util::Error openFailed(const util::Error& err) {
    std::string text = util::Format("打开pipe失败: %v", err.String());
    log_.Errorf("%v", text);
    return util::Error::WithCause(text, err);
  }

  void acceptLoop() {
    while (!stop_) {
      auto conn = listener_->Accept();
      reapClosed();
      if (!conn.ok()) {
        if (stop_) return;
        log_.Errorf("无法接受客户端连接: %v", conn.error());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      if ((*conn)->PeerUid() != ::geteuid()) {
        log_.Warningf("refused a file-status client of another user (uid %v)",
                      static_cast<int64_t>((*conn)->PeerUid()));
        continue;
      }
      addClient(std::move(*conn));
    }
  }

  void addClient(std::unique_ptr<platform::LocalConn> conn) {
    auto c = std::make_shared<shellClient>(std::move(conn));
    std::string roots;
    {
      std::lock_guard<std::mutex> lock(foldersMu_);
      for (const auto& [root, f] : folders_) {
        if (hasLineBreak(root)) continue;
        if (!roots.empty()) roots += ",";
        roots += root;
      }
    }
    if (!roots.empty()) send(c, util::Format("%v:%v", kNewFolders, roots));
    // The threads exist before the client is published, so whoever closes it can join them.
    c->writer = std::thread([this, c] { writeLoop(c); });
    c->reader = std::thread([this, c] { readLoop(c); });
    // Checked under clientsMu_: a close that comes later finds the client in clients_.
    std::lock_guard<std::mutex> lock(clientsMu_);
    bool closed;
    {
      std::lock_guard<std::mutex> clientLock(c->mu);
      closed = c->closed;
    }
    (closed ? closedClients_ : clients_).push_back(c);
  }

  void readLoop(const std::shared_ptr<shellClient>& c) {
    std::string buff;
    char chunk[4096];
    for (;;) {
      auto n = c->conn->Read(chunk, sizeof(chunk));
      if (!n.ok() || *n == 0) {
        if (!n.ok()) log_.Errorf("读取shell请求失败: %v", n.error());
        closeClient(c);
        log_.Warningf("file-status client service ends");
        return;
      }
      buff.append(chunk, *n);
      size_t start = 0;
      for (size_t nl; (nl = buff.find('\n', start)) != std::string::npos; start = nl + 1) {
        handleLine(c, std::string_view(buff).substr(start, nl - start));
      }
      buff.erase(0, start);
      if (buff.size() > settings_.maxLineBytes) {
        log_.Warningf("file-status request line longer than %v bytes; client closed",
                      settings_.maxLineBytes);
        closeClient(c);
        return;
      }
    }
  }

  void handleLine(const std::shared_ptr<shellClient>& c, std::string_view raw) {
    std::string_view line = strip(strip(raw, '\n'), '\r');
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      log_.Errorf("windows shell命令错误: %v", line);
      return;
    }
    std::string_view cmd = line.substr(0, colon);
    std::string_view param = line.substr(colon + 1);
    if (cmd != kFileStatus) {
      log_.Errorf("不支持的命令: %v", cmd);
      return;
    }
    if (hasLineBreak(param)) return;
    FileSyncStatus status = GetFileStatus(model::NewPath(param));
    send(c, util::Format("%v:%v:%v", kFileStatus, param, static_cast<int>(status)));
  }

  void writeLoop(const std::shared_ptr<shellClient>& c) {
    for (;;) {
      std::string line;
      {
        std::unique_lock<std::mutex> lock(c->mu);
        c->cond.wait(lock, [&] { return c->closed || !c->queue.empty(); });
        if (c->closed) return;
        line = std::move(c->queue.front());
        c->queue.pop_front();
      }
      if (line.empty() || line.back() != '\n') line += '\n';
      if (util::Error err = c->conn->WriteAll(line, settings_.sendTimeout); !err.ok()) {
        log_.Errorf("写入shell应答失败: reply: %v, err: %v", line, err);
        closeClient(c);
        return;
      }
    }
  }

  // Queues a line for one client; a client whose queue is full is dropped.
  void send(const std::shared_ptr<shellClient>& c, std::string line) {
    bool overflow = false;
    {
      std::lock_guard<std::mutex> lock(c->mu);
      if (c->closed) return;
      if (c->queue.size() >= settings_.maxQueuedLines) {
        overflow = true;
      } else {
        c->queue.push_back(std::move(line));
      }
    }
    if (overflow) {
      log_.Warningf("file-status client does not read; dropped");
      closeClient(c);
      return;
    }
    c->cond.notify_one();
  }

  void broadcast(const std::string& line) {
    if (hasLineBreak(line)) return;
    std::vector<std::shared_ptr<shellClient>> clients;
    {
      std::lock_guard<std::mutex> lock(clientsMu_);
      clients = clients_;
    }
    for (auto& c : clients) send(c, line);
  }

  void broadcastStatus(const model::Path& abs, FileSyncStatus status) {
    broadcast(util::Format("%v:%v:%v", kFileStatus, abs.String(), static_cast<int>(status)));
  }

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

  void closeClient(const std::shared_ptr<shellClient>& c) {
    {
      std::lock_guard<std::mutex> lock(c->mu);
      if (c->closed) return;
      c->closed = true;
    }
    c->cond.notify_all();
    c->conn->Shutdown();
    std::lock_guard<std::mutex> lock(clientsMu_);
    for (auto it = clients_.begin(); it != clients_.end(); ++it) {
      if (*it == c) {
        clients_.erase(it);
        closedClients_.push_back(c);
        break;
      }
    }
  }

  // Joins the threads of clients closed earlier (their threads have ended or are ending).
  void reapClosed() {
    std::vector<std::shared_ptr<shellClient>> done;
    {
      std::lock_guard<std::mutex> lock(clientsMu_);
      done.swap(closedClients_);
    }
    for (auto& c : done) join(*c);
  }

  static void join(shellClient& c) {
    if (c.reader.joinable() && c.reader.get_id() != std::this_thread::get_id()) c.reader.join();
    if (c.writer.joinable() && c.writer.get_id() != std::this_thread::get_id()) c.writer.join();
  }

  FileStatusSettings settings_;
  util::Logger log_;
  std::mutex lifeMu_;  // Start against Stop
  std::unique_ptr<platform::LocalListener> listener_;
  std::thread acceptThread_;
  std::atomic<bool> stop_{false};

  std::mutex clientsMu_;
  std::vector<std::shared_ptr<shellClient>> clients_;        // guarded by clientsMu_
  std::vector<std::shared_ptr<shellClient>> closedClients_;  // guarded by clientsMu_; to join

  std::mutex foldersMu_;
  std::map<std::string, ShellFolder> folders_;  // guarded by foldersMu_

  std::mutex dirtyMu_;
  std::map<std::string, std::set<std::string>> dirty_;  // guarded by dirtyMu_
};

}  // namespace

std::unique_ptr<FileStatusManager> NewFileStatusManager(FileStatusSettings settings,
                                                        util::Logger logger) {
  return std::make_unique<fileStatusManagerImpl>(std::move(settings), std::move(logger));
}

}  // namespace syncagent::shell
