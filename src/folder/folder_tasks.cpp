// The folder's background work: the hourly walk that finds changes that came without a
// notification, and the deletion of a destroyed folder's databases.
#include <deque>
#include <filesystem>
#include <thread>

#include "folder/folder_impl.h"
#include "fs/ignore.h"
#include "store/db.h"

namespace syncagent::folder {

void folderImpl::checkMissingFilesLoop() {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(checkMu_);
      checkCond_.wait_for(lock, settings_.missingFilesCheckInterval,
                          [&] { return dying_.load() || checkSoon_; });
      checkSoon_ = false;
    }
    if (dying_) return;
    St s = status();
    if (s == St::listening || s == St::scanning) checkMissingFiles();
  }
}

// Walks the local tree and reports every entry the journal does not know, or knows with another
// modification time (or, for files, another size).
void folderImpl::checkMissingFiles() {
  std::deque<model::Path> dirs{model::Path()};
  while (!dirs.empty()) {
    model::Path dir = dirs.front();
    dirs.pop_front();
    auto entries = localFs_->List(life_, helper_->GetLocalAbsPath(dir), nullptr);
    if (!entries.ok()) continue;
    for (const auto& e : *entries) {
      St s = status();
      if (dying_ || (s != St::listening && s != St::scanning)) {
        log_.Infof("folder stopped");
        return;
      }
      if (!e.IsValid()) continue;
      model::Path rel = dir.NewChild(e.Filename);
      if (fs::DefaultIgnoreFileJudge().IsIgnored(rel.String()) || helper_->IsNoSyncPath(rel)) {
        continue;
      }
      auto record = db_->GetRecordByPath(rel);
      if (!record.ok()) continue;
      bool changed =
          !record->IsValid() ||
          !model::SameLocalTimes(model::TimesOf(e), model::TimesOf(*record), !e.IsDir()) ||
          (!e.IsDir() && record->Size != e.Size);
      if (changed) receiveFileChange(e.Path.String());
      if (e.IsDir()) dirs.push_back(rel);
    }
  }
}

// Removes the journal and the task database with their "-wal" and "-shm" files, retrying a few
// times, so that a folder made again at once at the same place starts clean.
void folderImpl::destroyDatabase() {
  std::vector<std::string> files;
  for (const auto& base : {helper_->GetDbFile(), helper_->GetTaskDbFile()}) {
    if (base.IsEmpty()) continue;
    for (const char* suffix : {"", "-wal", "-shm"}) files.push_back(base.String() + suffix);
  }
  for (const auto& file : files) {
    for (int attempt = 0;; ++attempt) {
      std::error_code ec;
      bool existed = std::filesystem::remove(file, ec);
      if (!ec) {
        if (!existed && file.find("-wal") == std::string::npos &&
            file.find("-shm") == std::string::npos) {
          log_.Infof("同步 '%v' 删除后,成功删除数据库文件 '%v'", root_, file);
        }
        break;
      }
      log_.Warningf("同步 '%v' 删除后,无法删除数据库文件 '%v': %v", root_, file, ec.message());
      if (attempt + 1 >= settings_.deleteRetries) break;
      std::this_thread::sleep_for(settings_.deleteRetryDelay);
    }
  }
}

}  // namespace syncagent::folder
