/*
 * Compares each given directory's journal row with the directory as it now stands on the disk and
 * on the service, and writes the new times back where the children account for them.
 * SettleDirectories groups the paths by depth and hands them to workers that share one settler.
 * The settler judges the two sides separately: equal times need no listing, while differing times
 * cost one listing, checked against the journal's children. The depth order matters because a
 * parent's check reads rows that settling its children may just have rewritten.
 */
#include "sync/dir_settle.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>

#include "fs/ignore.h"
#include "fs/safe_names.h"
#include "sync/local_tree.h"
#include "util/executor.h"
#include "util/log.h"
#include "util/text_case.h"

namespace syncagent::sync {

namespace {

bool endsWithLnk(const std::string& name) {
  return name.size() >= 4 && util::AsciiLower(name.substr(name.size() - 4)) == ".lnk";
}

class settler {
 public:
  explicit settler(JobDeps& deps)
      : deps_(deps), log_(core::FolderLog(*deps_.helper, "Propagator")) {
    // Read once: a directory of many entries would otherwise ask the journal for each.
    if (auto page = deps_.db->GetBlackList(0, std::numeric_limits<int64_t>::max()); page.ok()) {
      // Set even when there are no rows: an engaged but empty set means nothing is blacklisted,
      // while an unset one makes skipped() ask the helper for each name.
      blacklist_.emplace();
      for (const auto& row : page->Rows) blacklist_->insert(row.Path);
    }
  }

  void settle(const model::Path& dir) {
    auto rec = deps_.db->GetRecordByPath(dir);
    if (!rec.ok() || !rec->IsValid() || !rec->IsDir()) return;
    model::DbFileInfo updated = *rec;
    bool dirty = false;

    auto local = deps_.localFs->GetFileInfo(deps_.helper->GetLocalAbsPath(dir));
    // Another inode means the path now holds a different directory than the recorded one, so its
    // times are not even compared.
    if (!local.ok() || !local->IsDir() || local->Inode != rec->Inode) {
      dirty = true;
    } else if (!model::SameLocalTimes(model::TimesOf(*local), model::TimesOf(*rec), false)) {
      if (localMatches(dir)) {
        model::SetLocalTimes(updated, model::TimesOf(*local));
      } else {
        dirty = true;
      }
    }

    auto remote = deps_.remoteFs->GetFileInfo(rec->FileID);
    if (!remote.ok() || !remote->IsDir()) {
      dirty = true;
    } else if (remote->ModTime != rec->RemoteModTime) {
      if (remoteMatches(dir, rec->FileID)) {
        updated.RemoteModTime = remote->ModTime;
        updated.VersionID = remote->VersionID;
      } else {
        dirty = true;
      }
    }

    // One side may be stored while the other is dirty: if the local listing matches and the remote
    // one does not, the new local time is written and the directory is still marked dirty below.
    if (!(updated == *rec) && updated.RemoteModTime > 0 && updated.LocalModTime > 0) {
      if (util::Error err = deps_.db->SetRecord(updated); !err.ok()) {
        log_.Errorf("更新目录记录出错: %v: %v", dir, err);
      }
    }
    if (dirty) {
      log_.V(2).Debugf("目录有本次同步之外的改变, 下次再检查: %v", dir);
      if (util::Error err = deps_.helper->MarkDirty(dir); !err.ok()) {
        log_.Errorf("记录dirty出错: path: %v, error: %v", dir, err);
      }
    }
  }

 private:
  // Names discovery leaves alone never count.
  bool skipped(const model::Path& rel, const std::string& name) {
    return name.empty() || endsWithLnk(name) || fs::DefaultIgnoreFileJudge().IsIgnored(name) ||
           (blacklist_ ? blacklist_->count(rel.String()) > 0
                       : deps_.helper->IsBlackListFile(rel)) ||
           deps_.helper->IsNoSyncPath(rel);
  }

  // The journal's children of `dir` that take part, by name; empty on a journal error.
  std::optional<std::map<std::string, model::DbFileInfo>> records(const model::Path& dir) {
    auto list = deps_.db->GetFileList(dir);
    if (!list.ok()) return std::nullopt;
    std::map<std::string, model::DbFileInfo> out;
    for (auto& r : *list) {
      std::string name = r.Path.GetFileName().String();
      if (!skipped(r.Path, name)) out[name] = std::move(r);
    }
    return out;
  }

  bool localMatches(const model::Path& dir) {
    auto recs = records(dir);
    if (!recs) return false;
    auto list = deps_.localFs->List(deps_.ctx, deps_.helper->GetLocalAbsPath(dir), nullptr);
    if (!list.ok()) return false;
    size_t seen = 0;
    for (const auto& e : *list) {
      if (!e.IsValid() || e.FileType == model::FileTypeSkip) continue;
      if (skipped(dir.NewChild(e.Filename), e.Filename)) continue;
      auto r = recs->find(e.Filename);
      // A subdirectory's own times are compared too, so one whose row could not be settled makes
      // its parent fail here as well.
      if (r == recs->end() || !MatchesRecord(e, r->second) ||
          !model::SameLocalTimes(model::TimesOf(e), model::TimesOf(r->second), !e.IsDir())) {
        return false;
      }
      ++seen;
    }
    // Each match was counted, so a journal entry missing from the disk shows up here: three
    // records and two matching entries give 2 against 3, and the directory does not match.
    return seen == recs->size();
  }

  bool remoteMatches(const model::Path& dir, int64_t id) {
    auto recs = records(dir);
    if (!recs) return false;
    int64_t org = deps_.helper->GetRemotePathVerboseInfo().InOrganization.OrganizationId;
    auto list = org > 0 ? deps_.remoteFs->OrganizationFileList(deps_.ctx, id, org)
                        : deps_.remoteFs->List(deps_.ctx, id, nullptr);
    if (!list.ok()) return false;
    size_t seen = 0;
    for (const auto& e : *list) {
      if (e.FileType == model::FileTypeSkip || !fs::UnsyncableName(e.Filename).empty()) continue;
      if (skipped(dir.NewChild(e.Filename), e.Filename)) continue;
      auto r = recs->find(e.Filename);
      // The id is compared as well as the name, so a file replaced under the same name is noticed.
      // Size counts for files only.
      if (r == recs->end() || r->second.FileType != e.FileType || r->second.FileID != e.FileID ||
          r->second.RemoteModTime != e.ModTime || (!e.IsDir() && r->second.Size != e.Size)) {
        return false;
      }
      ++seen;
    }
    return seen == recs->size();
  }

  JobDeps& deps_;
  util::Logger log_;
  std::optional<std::set<std::string>> blacklist_;
};

}  // namespace

void SettleDirectories(JobDeps& deps, std::vector<model::Path> dirs, int parallel) {
  // Deepest first: a directory is settled after the directories inside it; the directories of
  // one depth are independent of each other.
  std::map<size_t, std::vector<model::Path>, std::greater<>> byDepth;
  for (auto& d : dirs) byDepth[d.Components().size()].push_back(std::move(d));
  settler s(deps);
  // A `parallel` of zero or less still gives one worker.
  auto executor = util::NewExecutor(static_cast<unsigned>(std::max(parallel, 1)));
  for (const auto& [depth, level] : byDepth) {
    for (const auto& d : level) {
      // After a cancel the directories not yet queued are left alone: their rows keep the old
      // times.
      if (deps.ctx.Done()) break;
      executor->Execute([&s, d] { s.settle(d); });
    }
    // Ends one depth before the next starts, since the parents' checks read the rows written here.
    executor->Wait();
  }
}

}  // namespace syncagent::sync
