#include "fs/file_watcher.h"

#include <mutex>

#include "fs/own_files.h"
#include "platform/dir_watcher.h"
#include "util/log.h"

namespace syncagent::fs {

namespace {

const util::Logger log("FileWatcher");

class fileWatcherImpl final : public fileWatcher {
 public:
  fileWatcherImpl(std::string status, FileChangeCallback callback)
      : status_(std::move(status)), callback_(std::move(callback)) {}
  // The platform watcher calls back through `this`, so it has to be stopped before the members go
  // away.
  ~fileWatcherImpl() override { Stop(); }

  util::Error start(const model::Path& rootPath) {
    // Events may arrive before `watcher_` is assigned, so onEvent must not touch it.
    auto w = platform::NewDirWatcher(rootPath.String(),
                                     [this](const platform::WatchEvent& ev) { onEvent(ev); });
    if (!w.ok()) return w.error();
    watcher_ = std::move(w).value();
    return {};
  }

  void Stop() override {
    std::lock_guard<std::mutex> lock(stopMu_);
    if (!watcher_) return;
    watcher_->Stop();
    watcher_.reset();
    log.Infof("退出监听");
  }

 private:
  // Runs on the platform watcher's thread.
  void onEvent(const platform::WatchEvent& ev) {
    // The agent's own files (journals above all) change on every pass: logged more quietly.
    size_t slash = ev.path.rfind('/');
    bool own = IsOwnFile(slash == std::string::npos ? std::string_view(ev.path)
                                                    : std::string_view(ev.path).substr(slash + 1));
    log.V(own ? 20 : 10).Debugf("file event: %v: %v", platform::WatchOpName(ev.op), ev.path);
    if (status_ == kWatcherListening) callback_(ev.path);
  }

  const std::string status_;
  const FileChangeCallback callback_;
  std::mutex stopMu_;
  std::unique_ptr<platform::DirWatcher> watcher_;  // guarded by stopMu_; empty once stopped
};

}  // namespace

util::Result<std::unique_ptr<fileWatcher>> newFileWatcher(const model::Path& rootPath,
                                                          FileChangeCallback callback,
                                                          std::string_view status) {
  SYNCAGENT_ASSERT(callback != nullptr, "callback不能未空");
  auto w = std::make_unique<fileWatcherImpl>(std::string(status), std::move(callback));
  if (util::Error err = w->start(rootPath); !err.ok()) {
    log.Errorf("监听目录出错: %v", err);
    return err;
  }
  return std::unique_ptr<fileWatcher>(std::move(w));
}

}  // namespace syncagent::fs
