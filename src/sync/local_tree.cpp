/*
 * Walks a local directory against its journal rows and deletes what matches, children before
 * parents. RemoveSyncedTree makes one treeRemover and calls clear, which recurses into
 * subdirectories and hands each single deletion to removeOne. One TreeRemoval is passed by
 * reference through the levels: an error set deep down ends the levels above it, while the boolean
 * result tells the parent whether it may go too.
 */
#include "sync/local_tree.h"

#include <filesystem>
#include <map>
#include <system_error>

#include "fs/own_files.h"

namespace syncagent::sync {

namespace {

class treeRemover {
 public:
  treeRemover(const util::Context& ctx, fs::LocalFs& localFs, store::Db& db, model::Path root,
              const util::Logger& log, fs::Trash* trash)
      : ctx_(ctx), localFs_(localFs), db_(db), root_(std::move(root)), log_(log), trash_(trash) {}

  // True when `rel` was removed.
  bool clear(const model::Path& rel, TreeRemoval& out) {
    model::Path abs = root_.Append(rel);
    auto list = localFs_.List(ctx_, abs, nullptr);
    if (!list.ok()) {
      // A directory that is already missing counts as removed, so it does not keep its parent in
      // place.
      if (localFs_.IsNoSuchFileError(list.error())) return true;
      out.err = list.error();
      return false;
    }
    auto records = db_.GetFileList(rel);
    if (!records.ok()) {
      out.err = records.error();
      return false;
    }
    std::map<std::string, model::DbFileInfo> byName;
    // std::move is only a cast here, so the key is read from r.Path before the assignment empties
    // the row.
    for (auto& r : *records) byName[r.Path.GetFileName().String()] = std::move(r);

    bool empty = true;
    for (const auto& e : *list) {
      if (!out.err.ok()) return false;
      model::Path childRel = rel.NewChild(e.Filename);
      auto rec = byName.find(e.Filename);
      bool removed = false;
      // A reported name (a case twin, say) is not synchronised as it is, whatever row it has.
      auto reported = db_.IsInBlacklist(childRel);
      if (!reported.ok()) {
        out.err = reported.error();
        return false;
      }
      if (*reported) {
        // kept below
      } else if (e.IsValid() && e.FileType == model::FileTypeFile &&
                 fs::IsOwnLeftover(e.Filename)) {
        // The agent's own leftovers need no journal row and bypass the trash.
        removed = removeOne(e.Path, out, nullptr);
      } else if (rec != byName.end() && e.IsValid() && e.FileType == rec->second.FileType) {
        // A directory needs only the same type as its row; its contents are judged one by one in
        // the recursive call.
        if (e.IsDir()) {
          removed = clear(childRel, out);
        } else if (MatchesRecord(e, rec->second)) {
          removed = removeOne(e.Path, out, trash_);
        }
      }
      // Children are listed before their directory: clearing a with a new a/b/new.txt gives kept =
      // a/b/new.txt, a/b, and a itself shows only as removedAll = false.
      if (!removed) {
        empty = false;
        if (out.err.ok()) {
          out.kept.push_back(childRel);
          log_.Warningf("本地有未同步的改动, 保留: %v", childRel);
        }
      }
    }
    if (!out.err.ok() || !empty) return false;
    return removeOne(abs, out, nullptr);
  }

 private:
  // A synced file goes to `trash`; the agent's own leftovers and empty directories are removed.
  bool removeOne(const model::Path& abs, TreeRemoval& out, fs::Trash* trash) {
    if (util::Error err = ctx_.Err(); !err.ok()) {
      out.err = err;
      return false;
    }
    if (util::Error err = fs::DiscardLocalEntry(trash, abs.String(), root_.String()); !err.ok()) {
      // A directory that is not empty any more holds something new: it stays.
      if (std::filesystem::is_directory(abs.String())) return false;
      out.err = err;
      return false;
    }
    return true;
  }

  const util::Context& ctx_;
  fs::LocalFs& localFs_;
  store::Db& db_;
  model::Path root_;
  const util::Logger& log_;
  fs::Trash* trash_;
};

}  // namespace

bool MatchesRecord(const model::LocalFileInfo& now, const model::DbFileInfo& record) {
  if (now.FileType != record.FileType) return false;
  // A row with inode 0 skips the inode comparison.
  if (record.Inode != 0 && now.Inode != record.Inode) return false;
  // Adding or removing an entry changes a directory's times, so they are not compared.
  if (now.IsDir()) return true;
  return now.Size == record.Size &&
         model::SameLocalTimes(model::TimesOf(now), model::TimesOf(record));
}

util::Error RemoveEntry(const model::Path& abs) {
  std::error_code ec;
  // An entry that is already missing sets no error code, so it counts as success.
  std::filesystem::remove(abs.String(), ec);
  if (ec) return util::ErrnoError("remove " + abs.String(), ec.value());
  return {};
}

TreeRemoval RemoveSyncedTree(const util::Context& ctx, fs::LocalFs& localFs, store::Db& db,
                             const model::Path& localRoot, const model::Path& rel,
                             const util::Logger& log, fs::Trash* trash) {
  TreeRemoval out;
  treeRemover remover(ctx, localFs, db, localRoot, log, trash);
  out.removedAll = remover.clear(rel, out);
  return out;
}

}  // namespace syncagent::sync
