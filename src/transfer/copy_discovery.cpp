#include "transfer/copy_discovery.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <optional>
#include <thread>

#include "core/sync_errors.h"
#include "store/db.h"
#include "transfer/copy_rules.h"
#include "util/format.h"

namespace syncagent::transfer {

namespace {

const util::Logger& walkLog() {
  static const util::Logger log = util::NewLogger("Discovery");
  return log;
}

int64_t nowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A directory to walk: its relative path and its remote id (-1 when unknown).
struct PathTarget {
  model::Path path;
  int64_t fileId = -1;
};

// The directories still to walk. `pop` waits while the queue is empty and some walker may still
// add to it; it gives nothing once the walk is over or the context ended.
class walkQueue {
 public:
  explicit walkQueue(const util::Context& ctx) : ctx_(ctx) {}
  void push(PathTarget t) {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back(std::move(t));
    cv_.notify_one();
  }
  std::optional<PathTarget> pop() {
    std::unique_lock<std::mutex> lock(mu_);
    // The context is polled: a stop reaches waiting walkers within one poll.
    while (!(!queue_.empty() || active_ == 0 || ctx_.Done())) cv_.wait_for(lock, kPoll);
    if (ctx_.Done() || queue_.empty()) {
      cv_.notify_all();
      return std::nullopt;
    }
    PathTarget t = std::move(queue_.front());
    queue_.pop_front();
    ++active_;
    return t;
  }
  void done() {
    std::lock_guard<std::mutex> lock(mu_);
    --active_;
    cv_.notify_all();
  }

 private:
  static constexpr std::chrono::milliseconds kPoll{100};
  const util::Context& ctx_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<PathTarget> queue_;  // guarded by mu_
  int active_ = 0;                // guarded by mu_: walkers busy with a directory
};

class copyWalker {
 public:
  copyWalker(CopySession& session, TaskPool& pool, walkQueue& queue)
      : s_(session), pool_(pool), queue_(queue), env_(session.Env()) {}

  void walk(const PathTarget& target);

 private:
  bool checkRemoteRoot();
  bool checkLocalRoot();
  std::optional<JoinedDirectory> readDirectory(const PathTarget& target);
  void setAside(const model::Path& dir, const SetAside& aside);
  bool skipped(const CopyEntry& e, const model::Path& child);
  void checkFreeSpace();

  CopySession& s_;
  TaskPool& pool_;
  walkQueue& queue_;
  const CopyEnv& env_;
};

bool copyWalker::checkRemoteRoot() {
  const model::RemotePath root(s_.RemoteRootPath(), s_.RemoteRootId());
  auto info = env_.remoteFs->GetFileInfoVerbose(root);
  if (!info.ok()) {
    if (fs::IsNoSuchFileError(info.error())) {
      walkLog().Errorf("云端同步根目录已被删除: %v", root.AsPath());
      s_.Abort(core::ErrRemoteRootDeleted);
    } else {
      walkLog().Errorf("获取云端同步根目录(%v)出错: %v", root.AsPath(), info.error());
      s_.Abort(info.error());
    }
    return false;
  }
  if (!(info->first.Path == root.AsPath())) {
    walkLog().Errorf("同步目录已经被移动: %v->%v", root.AsPath(), info->first.Path);
    walkLog().Errorf("获取云端同步根目录(%v)出错: %v", root.AsPath(), core::ErrRemoteRootMoved);
    s_.Abort(core::ErrRemoteRootMoved);
    return false;
  }
  s_.SetRemotePathInfo(info->first.PathStack, info->second);
  // Reading is all a download folder needs; an upload folder must be allowed to write.
  if (s_.Direction() != model::Direction::Up) return true;
  auto allowed = env_.remoteFs->HaveSufficientPermission(root.FileID);
  if (!allowed.ok()) {
    walkLog().Errorf("查询文件 '%v' 权限出错: %v", root.AsPath(), allowed.error());
    walkLog().Errorf("获取云端同步根目录(%v)出错: %v", root.AsPath(), allowed.error());
    s_.Abort(allowed.error());
    return false;
  }
  if (!*allowed) {
    walkLog().Errorf("云端同步根目录(%v)权限不足", root.AsPath());
    s_.Abort(core::ErrInsufficientRemotePermission);
    return false;
  }
  return true;
}

bool copyWalker::checkLocalRoot() {
  const model::Path root = s_.LocalRoot();
  auto info = env_.localFs->GetFileInfo(root);
  if (!info.ok()) {
    if (env_.localFs->IsNoSuchFileError(info.error())) {
      walkLog().Errorf("本地同步目录已经被删除: %v", root);
      walkLog().Errorf("本地同步根目录已被删除: %v", root);
    } else {
      walkLog().Errorf("获取本地同步根目录出错: %v, error: %v", root, info.error());
      walkLog().Errorf("获取本地同步根目录(%v)出错: %v", root, info.error());
    }
    s_.Abort(core::ErrLocalRootDeleted);
    return false;
  }
  if (!info->IsDir()) {
    walkLog().Errorf("本地同步根目录已变成了文件: %v", root);
    walkLog().Errorf("获取本地同步根目录(%v)出错: %v", root, core::ErrLocalRootDeleted);
    s_.Abort(core::ErrLocalRootDeleted);
    return false;
  }
  return true;
}

// The directory's names joined across the source side and the journal; nothing when the walk of
// this directory has to end.
std::optional<JoinedDirectory> copyWalker::readDirectory(const PathTarget& target) {
  const model::Path& p = target.path;
  const util::Context& ctx = s_.Ctx();
  auto progress = s_.Progress();
  fs::ProgressFunc scan = [progress, p](const std::string& message) {
    progress->ScanMessage(p.String() + " " + message);
  };
  std::vector<model::LocalFileInfo> locals;
  std::vector<model::RemoteFileInfo> remotes;
  bool up = s_.Direction() == model::Direction::Up;
  if (up) {
    auto list = env_.localFs->List(ctx, s_.GetLocalAbsPath(p), scan);
    if (!list.ok() && env_.localFs->IsNoSuchFileError(list.error())) {
      walkLog().Warningf("本地目录不存在: path:%v, error:%v", p, list.error());
    } else if (!list.ok()) {
      walkLog().Errorf("获取本地目录文件列表出错: path:%v, error:%v", p, list.error());
      return std::nullopt;
    } else {
      locals = std::move(*list);
    }
  } else {
    int64_t org = s_.GetRemotePathVerboseInfo().InOrganization.OrganizationId;
    auto list = org > 0 ? env_.remoteFs->OrganizationFileList(ctx, target.fileId, org)
                        : env_.remoteFs->List(ctx, target.fileId, scan);
    if (!list.ok() && fs::IsNoSuchFileError(list.error())) {
      walkLog().Warningf("云端目录不存在: path:%v, error:%v", p, list.error());
    } else if (!list.ok()) {
      walkLog().Errorf("获取云端目录文件列表出错: path:%v, error:%v", p, list.error());
      if (!ctx.Done()) s_.ReportError(list.error());
      return std::nullopt;
    } else {
      remotes = std::move(*list);
    }
  }
  auto journal = s_.GetJournalRepo();
  auto records = journal->GetFileList(p);
  if (!records.ok()) {
    walkLog().Errorf("查询数据库文件列表出错: path: %v, error: %v", p, records.error());
    return std::nullopt;
  }
  for (const auto& r : *records) {
    // A record without an inode was never completed: it goes, and the name is decided again.
    if (r.Inode != 0) continue;
    if (util::Error err = journal->DelRecord(r.Path, true); !err.ok()) {
      walkLog().Errorf("删除inode为0的数据库操作出错: %v", err);
      return std::nullopt;
    }
  }
  return JoinCopyEntries(s_.Direction(), locals, remotes, *records);
}

// A name that cannot be copied as it is: logged and kept in the blacklist with the reason, so the
// user sees why it is missing on the other side.
void copyWalker::setAside(const model::Path& dir, const SetAside& aside) {
  std::string shown = dir.IsEmpty() ? aside.name : dir.String() + "/" + aside.name;
  walkLog().Warningf("跳过文件: %q: %v", shown, aside.reason);
  store::Blacklist row{shown, aside.reason, nowUnix()};
  if (util::Error err = s_.GetJournalRepo()->SetBlacklist(row); !err.ok()) {
    walkLog().Errorf("保存黑名单出错: %v", err);
  }
}

bool copyWalker::skipped(const CopyEntry& e, const model::Path& child) {
  for (const std::string* name : {&e.name, e.local ? &e.local->Filename : nullptr,
                                  e.remote ? &e.remote->Filename : nullptr}) {
    if (name != nullptr && IsNeverCopiedName(*name)) {
      walkLog().Debugf("忽略预定的文件名: %v", child);
      return true;
    }
  }
  if (e.local && e.local->FileType == model::FileTypeSkip) return true;
  if (e.remote && e.remote->FileType == model::FileTypeSkip) return true;
  return env_.helper->IsNoSyncPath(child);
}

void copyWalker::checkFreeSpace() {
  int64_t need = s_.TotalTransferSize();
  bool up = s_.Direction() == model::Direction::Up;
  auto free = up ? env_.account->RemoteFreeStorageSize(s_.RemoteRootId(), false)
                 : env_.account->LocalFreeStorageSize(s_.LocalRoot().String());
  if (!free) {
    // Unknown is not zero: the copy goes on, and the service or the disk refuses what does not fit.
    if (s_.FirstUnknownSpace()) walkLog().Warningf("%v剩余空间未知, 不检查", up ? "云端" : "本地");
    return;
  }
  if (need > *free) {
    s_.ReportShortage(up ? core::ErrRemoteInsufficientStorage : core::ErrLocalInsufficientStorage);
  }
}

void copyWalker::walk(const PathTarget& target) {
  const model::Path& p = target.path;
  walkLog().Debugf("sync directory: %v", p);
  s_.Progress()->ScanMessage(p.String());
  bool atRoot = p.IsEmpty();
  if (atRoot) {
    if (!checkRemoteRoot()) return;
    if (s_.Direction() == model::Direction::Up) {
      // One fresh figure per run; deeper directories use the account's cached one.
      env_.account->RemoteFreeStorageSize(s_.RemoteRootId(), true);
    }
  }
  if (!checkLocalRoot()) return;
  auto joined = readDirectory(target);
  if (!joined) return;
  for (const SetAside& a : joined->setAside) setAside(p, a);

  const bool encrypt = env_.helper->NeedEncrypt();
  for (const CopyEntry& e : joined->entries) {
    if (s_.Ctx().Done()) {
      walkLog().Infof("DiscoveryPhrase已停止,退出文件对比过程");
      return;
    }
    model::Path child = p.NewChild(e.name);
    if (skipped(e, child)) continue;
    CopyDecision d = DecideCopyEntry(e, child, s_.Direction(), encrypt);
    if (d.dropRecord) {
      if (util::Error err = s_.GetJournalRepo()->DelRecord(child, true); !err.ok()) {
        walkLog().Errorf("删除数据库记录出错: %v", err);
      }
      continue;
    }
    if (!d.item) continue;
    if (util::Error err = pool_.StoreTask(*d.item); !err.ok()) {
      walkLog().Errorf("failed to store task '%v': %v", child, err);
      continue;
    }
    if (d.item->IsDir()) {
      // The source side's id: for "down" the directory listed now, for "up" not needed.
      int64_t id = e.remote ? e.remote->FileID : d.item->FileID;
      queue_.push(PathTarget{child, id});
    } else if (d.item->Instruction != model::Instruction::None) {
      checkFreeSpace();
    }
  }
}

}  // namespace

void RunCopyDiscovery(CopySession& session, TaskPool& pool) {
  walkQueue queue(session.Ctx());
  queue.push(PathTarget{model::Path(), session.RemoteRootId()});
  auto worker = [&] {
    copyWalker walker(session, pool, queue);
    while (auto target = queue.pop()) {
      walker.walk(*target);
      queue.done();
    }
  };
  std::vector<std::thread> walkers;
  for (unsigned i = 0; i < std::max(1u, session.Env().settings.walkers); ++i) {
    walkers.emplace_back(worker);
  }
  for (auto& t : walkers) t.join();
}

}  // namespace syncagent::transfer
