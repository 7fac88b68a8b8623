/*
 * Clears the files named by two kinds of journal rows, markers first and then downloads. Each step
 * reads its rows, checks what is on disk without following links, and drops a row only when no
 * removal for it failed, so the row itself drives the retry.
 */
#include "sync/own_leftovers.h"

#include <filesystem>
#include <optional>
#include <system_error>

#include "fs/own_files.h"
#include "platform/file_stat.h"

namespace syncagent::sync {

namespace {

// The regular file at `path`, when there is one.
std::optional<platform::FileStat> regularFile(const std::string& path) {
  auto st = platform::Lstat(path);
  if (!st.ok() || st->kind != platform::EntryKind::kRegular) return std::nullopt;
  return *st;
}

// Removes the regular file at `path`; true when none is left there.
bool removeFile(const std::string& path, const util::Logger& log) {
  // A link or directory at the path also gives true, so the caller may drop its row.
  if (!regularFile(path)) return true;
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec) {
    log.Warningf("删除遗留的临时文件失败: %v: %v", path, ec.message());
    return false;
  }
  log.Infof("删除遗留的临时文件: %v", path);
  return true;
}

void removeMarks(store::Db& db, const util::Logger& log) {
  auto marks = db.GetOwnMarks();
  if (!marks.ok()) return;
  for (const auto& m : *marks) {
    auto st = regularFile(m.Path);
    // When the file no longer fits the mark, it stays and only the row goes.
    if (st && m.Inode != 0 && st->inode == m.Inode && st->size == 0) {
      if (!removeFile(m.Path, log)) continue;
    }
    (void)db.DelOwnMark(m.Path);
  }
}

void removeDownloads(store::Db& db, const util::Logger& log) {
  auto rows = db.GetAllDownloads();
  if (!rows.ok()) return;
  for (const auto& row : *rows) {
    if (row.DestPath.empty()) continue;
    // A two-way download writes beside the name its finished file waits under.
    const std::string done = fs::DownloadTempPath(row.DestPath);
    const std::string partial = fs::DownloadTempPath(done);
    bool cleared = removeFile(done, log);
    auto st = regularFile(partial);
    // With FinishSize 4096 a partial file of 5000 bytes stays along with its row; one of 1000
    // bytes is removed.
    const bool resumable = st && row.Download.FinishSize > 0 && st->size >= row.Download.FinishSize;
    if (resumable) continue;
    // removeFile stands first so that the partial file is tried even when removing the finished
    // one failed.
    cleared = removeFile(partial, log) && cleared;
    if (cleared) (void)db.DelDownload(row.SourcePath, row.DestPath);
  }
}

}  // namespace

void RemoveOwnLeftovers(store::Db& db, const util::Logger& log) {
  removeMarks(db, log);
  removeDownloads(db, log);
}

}  // namespace syncagent::sync
