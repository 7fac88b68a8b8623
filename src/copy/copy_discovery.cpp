#include "copy/copy_discovery.h"

#include <optional>
#include <thread>

#include "copy/copy_rules.h"
#include "core/free_space.h"
#include "core/root_check.h"
#include "core/sync_errors.h"
#include "fs/hash_tool.h"
#include "platform/file_stat.h"
#include "store/db.h"
#include "util/clock.h"
#include "util/done_wait.h"
#include "util/format.h"

namespace syncagent::copy {

namespace {

// The note of a directory on another file system than the local root, as two-way folders write it.
constexpr char kMountPointNote[] = "目录是另一个文件系统的挂载点,不同步";

// A directory to walk: its relative path and its remote id (-1 when unknown).
struct PathTarget {
  model::Path path;
  int64_t fileId = -1;
};

// The directories still to walk: a walker pushes the subdirectories of the one it holds, and
// the walk is over once none is left and no walker holds one.
using walkQueue = util::WorkQueue<PathTarget>;

class copyWalker {
 public:
  copyWalker(CopySession& session, TaskPool& pool, walkQueue& queue)
      : s_(session),
        pool_(pool),
        queue_(queue),
        deps_(session.Deps()),
        log_(util::Logger("Discovery").WithScope(session.Log().Scope())) {
    if (auto st = platform::Lstat(session.LocalRoot().String()); st.ok()) rootDevice_ = st->device;
  }

  void walk(const PathTarget& target);

 private:
  bool checkRemoteRoot();
  bool checkLocalRoot();
  std::optional<JoinedDirectory> readDirectory(const PathTarget& target);
  void setAside(const model::Path& dir, const SetAside& aside);
  bool skipped(const CopyEntry& e, const model::Path& child);
  bool onAnotherFileSystem(const CopyEntry& e, const model::Path& child);
  void checkFreeSpace();
  void fillTimes(const model::DbFileInfo& db, const model::LocalTimes& t);
  bool sameContent(const CopyEntry& e, const model::Path& child);

  CopySession& s_;
  TaskPool& pool_;
  walkQueue& queue_;
  const CopyDeps& deps_;
  util::Logger log_;
  uint64_t rootDevice_ = 0;  // the local root's file system (0 when unknown)
};

bool copyWalker::checkRemoteRoot() {
  const model::RemotePath root(s_.RemoteRootPath(), s_.RemoteRootId());
  model::PathStack stack;
  model::FileVerboseInfo verbose;
  core::RootVerdict v = core::CheckRemoteRoot(*deps_.remoteFs, root, log_, &stack, &verbose);
  if (!v.ok()) {
    s_.Abort(v.err);
    return false;
  }
  s_.SetRemotePathInfo(stack, verbose);
  // Reading is all a download folder needs; an upload folder must be allowed to write.
  if (s_.Direction() != model::Direction::Up) return true;
  v = core::CheckRemoteWritable(*deps_.remoteFs, root, log_);
  if (!v.ok()) {
    s_.Abort(v.err);
    return false;
  }
  return true;
}

bool copyWalker::checkLocalRoot() {
  util::Error err = core::CheckLocalRoot(*deps_.localFs, s_.LocalRoot(), deps_.rootFiles, log_);
  if (!err.ok()) {
    s_.Abort(err);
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
    auto list = deps_.localFs->List(ctx, s_.GetLocalAbsPath(p), scan);
    if (!list.ok() && deps_.localFs->IsNoSuchFileError(list.error())) {
      log_.Warningf("本地目录不存在: path:%v, error:%v", p, list.error());
    } else if (!list.ok()) {
      log_.Errorf("获取本地目录文件列表出错: path:%v, error:%v", p, list.error());
      return std::nullopt;
    } else {
      locals = std::move(*list);
    }
  } else {
    int64_t org = s_.GetRemotePathVerboseInfo().InOrganization.OrganizationId;
    auto list = org > 0 ? deps_.remoteFs->OrganizationFileList(ctx, target.fileId, org)
                        : deps_.remoteFs->List(ctx, target.fileId, scan);
    if (!list.ok() && fs::IsNoSuchFileError(list.error())) {
      log_.Warningf("云端目录不存在: path:%v, error:%v", p, list.error());
    } else if (!list.ok()) {
      log_.Errorf("获取云端目录文件列表出错: path:%v, error:%v", p, list.error());
      if (!ctx.Done()) s_.ReportError(list.error());
      return std::nullopt;
    } else {
      remotes = std::move(*list);
    }
  }
  auto journal = s_.GetJournalRepo();
  auto records = journal->GetFileList(p);
  if (!records.ok()) {
    log_.Errorf("查询数据库文件列表出错: path: %v, error: %v", p, records.error());
    return std::nullopt;
  }
  for (const auto& r : *records) {
    // A record without an inode was never completed: it goes, and the name is decided again.
    if (r.Inode != 0) continue;
    if (util::Error err = journal->DelRecord(r.Path, true); !err.ok()) {
      log_.Errorf("删除inode为0的数据库操作出错: %v", err);
      return std::nullopt;
    }
  }
  return JoinCopyEntries(s_.Direction(), locals, remotes, *records);
}

// A name that cannot be copied as it is: logged and kept in the blacklist with the reason, so the
// user sees why it is missing on the other side.
void copyWalker::setAside(const model::Path& dir, const SetAside& aside) {
  std::string shown = dir.IsEmpty() ? aside.name : dir.String() + "/" + aside.name;
  // Reported already with this reason: neither written nor logged again on every run.
  auto was = s_.GetJournalRepo()->GetBlacklist(model::NewPath(shown));
  if (was.ok() && was->Path == shown && was->Note == aside.reason) return;
  log_.Warningf("跳过文件: %q: %v", shown, aside.reason);
  store::Blacklist row{shown, aside.reason, util::Clock::Default()->NowUnix()};
  if (util::Error err = s_.GetJournalRepo()->SetBlacklist(row); !err.ok()) {
    log_.Errorf("保存黑名单出错: %v", err);
  }
}

bool copyWalker::skipped(const CopyEntry& e, const model::Path& child) {
  for (const std::string* name : {&e.name, e.local ? &e.local->Filename : nullptr,
                                  e.remote ? &e.remote->Filename : nullptr}) {
    if (name != nullptr && IsNeverCopiedName(*name)) {
      log_.Debugf("忽略预定的文件名: %v", child);
      return true;
    }
  }
  if (e.local && e.local->FileType == model::FileTypeSkip) return true;
  if (e.remote && e.remote->FileType == model::FileTypeSkip) return true;
  return deps_.helper->IsNoSyncPath(child);
}

// A local directory on another file system than the root (a mount point, or where one was): its
// content is neither uploaded nor written into, and it is reported.
bool copyWalker::onAnotherFileSystem(const CopyEntry& e, const model::Path& child) {
  if (rootDevice_ == 0) return false;
  uint64_t device = 0;
  if (s_.Direction() == model::Direction::Up) {
    if (!e.local || !e.local->IsDir()) return false;
    device = e.local->Device;
  } else {
    // A download folder lists only the service: the local directory is looked at where the
    // service has a directory.
    if (!e.remote || !e.remote->IsDir()) return false;
    auto st = platform::Lstat(s_.GetLocalAbsPath(child).String());
    if (!st.ok() || st->kind != platform::EntryKind::kDirectory) return false;
    device = st->device;
  }
  if (device == 0 || device == rootDevice_) return false;
  setAside(child.Parent(), SetAside{child.GetFileName().String(), kMountPointNote});
  return true;
}

void copyWalker::checkFreeSpace() {
  int64_t need = s_.TotalTransferSize();
  bool up = s_.Direction() == model::Direction::Up;
  core::SpaceCheck c =
      up ? core::CheckRemoteSpace(*deps_.account, s_.RemoteRootId(), false, need, log_)
         : core::CheckLocalSpace(*deps_.account, s_.LocalRoot().String(), need, log_);
  if (c.verdict == core::SpaceVerdict::kUnknown && s_.FirstUnknownSpace()) {
    log_.Warningf("%v剩余空间未知, 不检查", up ? "云端" : "本地");
  }
  if (c.verdict != core::SpaceVerdict::kShort) return;
  if (up) {
    // Uploads that fit go on; one the service refuses for lack of space fails only itself and
    // is tried again by a later run.
    if (s_.FirstRemoteShortage()) {
      log_.Warningf("云端剩余空间不足以上传全部文件, 放不下的文件等待空间: %v", c.err);
    }
    return;
  }
  s_.ReportShortage(c.err);
}

void copyWalker::fillTimes(const model::DbFileInfo& db, const model::LocalTimes& t) {
  if (util::Error err = s_.GetJournalRepo()->FillLocalTimes(db.Path, db.Inode, t); !err.ok()) {
    log_.Errorf("补充本地时间出错: %v: %v", db.Path, err);
  }
}

// The local file of `e` still holds the recorded content (by hash): its record takes the
// entry's times and inode, and nothing is uploaded. Encrypted folders record the digest of what
// was sent, not of the file, and are never compared.
bool copyWalker::sameContent(const CopyEntry& e, const model::Path& child) {
  if (deps_.helper->NeedEncrypt() || e.db->Hash.IsEmpty()) return false;
  auto h = fs::NewHashTool(deps_.localFs)
               ->ComputeHash(s_.Ctx(), deps_.remoteFs->HashMethod(), s_.GetLocalAbsPath(child));
  if (!h.ok()) {
    log_.Warningf("计算文件hash值出错: file: %v, error: %v", child, h.error());
    return false;
  }
  if (!h->Equal(e.db->Hash)) return false;
  model::DbFileInfo r = *e.db;
  r.Inode = e.local->Inode;
  model::SetLocalTimes(r, model::TimesOf(*e.local));
  if (util::Error err = s_.GetJournalRepo()->SetRecord(r); !err.ok()) {
    log_.Errorf("更新数据库记录出错: %v", err);
    return false;
  }
  log_.Debugf("本地文件hash未改变: %v", child);
  return true;
}

void copyWalker::walk(const PathTarget& target) {
  const model::Path& p = target.path;
  log_.Debugf("sync directory: %v", p);
  s_.Progress()->ScanMessage(p.String());
  bool atRoot = p.IsEmpty();
  if (atRoot) {
    if (!checkRemoteRoot()) return;
    if (s_.Direction() == model::Direction::Up) {
      // One fresh figure per run; deeper directories use the account's cached one.
      deps_.account->RemoteFreeStorageSize(s_.RemoteRootId(), true);
    }
  }
  if (!checkLocalRoot()) return;
  auto joined = readDirectory(target);
  if (!joined) return;
  for (const SetAside& a : joined->setAside) setAside(p, a);

  const bool encrypt = deps_.helper->NeedEncrypt();
  for (const CopyEntry& e : joined->entries) {
    if (s_.Ctx().Done()) {
      log_.Infof("DiscoveryPhrase已停止,退出文件对比过程");
      return;
    }
    model::Path child = p.NewChild(e.name);
    if (skipped(e, child) || onAnotherFileSystem(e, child)) continue;
    CopyDecision d = DecideCopyEntry(e, child, s_.Direction(), encrypt);
    if (d.dropRecord) {
      if (util::Error err = s_.GetJournalRepo()->DelRecord(child, true); !err.ok()) {
        log_.Errorf("删除数据库记录出错: %v", err);
      }
      continue;
    }
    if (d.fillTimes) fillTimes(*e.db, *d.fillTimes);
    if (d.confirmByHash && sameContent(e, child)) continue;
    if (!d.item) continue;
    if (util::Error err = pool_.StoreTask(*d.item); !err.ok()) {
      log_.Errorf("failed to store task '%v': %v", child, err);
      continue;
    }
    if (d.item->IsDir()) {
      // The source side's id: for "down" the directory listed now, for "up" not needed.
      int64_t id = e.remote ? e.remote->FileID : d.item->FileID;
      queue_.Push(PathTarget{child, id});
    } else if (d.item->Instruction != model::Instruction::None) {
      checkFreeSpace();
    }
  }
}

}  // namespace

void RunCopyDiscovery(CopySession& session, TaskPool& pool) {
  walkQueue queue(session.Ctx());
  queue.Push(PathTarget{model::Path(), session.RemoteRootId()});
  auto worker = [&] {
    copyWalker walker(session, pool, queue);
    while (auto target = queue.Pop()) {
      walker.walk(*target);
      queue.Done();
    }
  };
  std::vector<std::thread> walkers;
  for (unsigned i = 0; i < std::max(1u, session.Deps().settings.walkers); ++i) {
    walkers.emplace_back(worker);
  }
  for (auto& t : walkers) t.join();
}

}  // namespace syncagent::copy
